// The text table's lookup and formatting, and the choice of language from the culture.

#include "quillmere/configurator_kit/loc/loc.hpp"

#include <array>
#include <cctype>
#include <cstdlib>
#include <utility>

#include "loc/tables.hpp"
#include "loc/ui_culture.hpp"
#include "quillmere/base/utf8.hpp"

namespace quillmere::configurator_kit {
namespace {

// ISO 639-1: every two-letter language code.
constexpr std::string_view iso_639_1 =
    "aa ab ae af ak am an ar as av ay az ba be bg bh bi bm bn bo br bs ca ce ch co cr cs cu cv cy "
    "da de dv dz ee el en eo es et eu fa ff fi fj fo fr fy ga gd gl gn gu gv ha he hi ho hr ht hu "
    "hy hz ia id ie ig ii ik io is it iu ja jv ka kg ki kj kk kl km kn ko kr ks ku kv kw ky la lb "
    "lg li ln lo lt lu lv mg mh mi mk ml mn mr ms mt my na nb nd ne ng nl nn no nr nv ny oc oj om "
    "or os pa pi pl ps pt qu rm rn ro ru rw sa sc sd se sg si sk sl sm sn so sq sr ss st su sv sw "
    "ta te tg th ti tk tl tn to tr ts tt tw ty ug uk ur uz ve vi vo wa wo xh yi yo za zh zu";

bool all_of(std::string_view s, int (*pred)(int)) {
  for (unsigned char c : s)
    if (!pred(c)) return false;
  return true;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The culture's two-letter language, lower case; empty for the invariant culture.
std::string language_of(std::string_view culture) {
  return lower_ascii(culture.substr(0, culture.find_first_of("-_")));
}

struct KnownCode {
  std::string_view code;
  Msg id;
};

constexpr std::array<KnownCode, 22> known_codes{{
    {"not_connected", Msg::ErrorNotConnected},
    {"unexpected_response", Msg::ErrorUnexpectedAnswer},
    {"permission_denied", Msg::ErrorPermissionDenied},
    {"elevation_required", Msg::ErrorElevationRequired},
    {"elevation_refused", Msg::ErrorElevationRefused},
    {"elevation_launch_failed", Msg::ErrorElevationLaunch},
    {"invalid_address", Msg::ErrorInvalidAddress},
    {"host_not_found", Msg::ErrorHostNotFound},
    {"mesh_stopped", Msg::ErrorMeshStopped},
    {"already_in_mesh", Msg::ErrorAlreadyInMesh},
    {"discovery_lost", Msg::ErrorDiscoveryLost},
    {"join_unreachable", Msg::ErrorJoinUnreachable},
    {"join_rejected", Msg::ErrorJoinRejected},
    {"join_expired", Msg::ErrorJoinExpired},
    {"join_name_conflict", Msg::ErrorJoinNameConflict},
    {"join_failed", Msg::ErrorJoinFailed},
    {"join_request_ended", Msg::ErrorJoinRequestEnded},
    {"removal_failed", Msg::ErrorRemovalFailed},
    {"screen_active", Msg::ErrorScreenActive},
    {"screen_not_found", Msg::ErrorScreenNotFound},
    {"unsupported", Msg::ErrorUnsupported},
    {"invalid_listen_address", Msg::SettingsListenInvalid},
}};

}  // namespace

std::string fill_placeholders(std::string_view pattern, std::initializer_list<LocArg> args) {
  std::string out;
  out.reserve(pattern.size() + 16);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if ((c == '{' || c == '}') && i + 1 < pattern.size() && pattern[i + 1] == c) {
      out += c;
      ++i;
      continue;
    }
    if (c == '{') {
      const std::size_t close = pattern.find('}', i + 1);
      const std::string_view inner = close == std::string_view::npos
                                         ? std::string_view{}
                                         : pattern.substr(i + 1, close - i - 1);
      if (!inner.empty() && inner.size() <= 2 &&
          all_of(inner, [](int d) { return std::isdigit(d); })) {
        const std::size_t index = std::stoul(std::string(inner));
        if (index < args.size()) {
          out += (args.begin() + index)->text();
          i = close;
          continue;
        }
      }
    }
    out += c;
  }
  return out;
}

const Loc& Loc::current() {
  // Built once, even when several threads ask at the same moment.
  static const Loc shared(resolve_culture());
  return shared;
}

std::string Loc::resolve_culture() {
  const char* requested = std::getenv("QUILLMERE_LANG");
  return resolve_culture(requested ? std::optional<std::string_view>(requested) : std::nullopt,
                         loc_system::ui_culture());
}

std::string Loc::resolve_culture(std::optional<std::string_view> requested,
                                 std::string_view ui_culture) {
  if (requested && !base::utf8::trim_white_space(*requested).empty() && is_culture_name(*requested))
    return std::string(*requested);
  return std::string(ui_culture);
}

bool Loc::is_culture_name(std::string_view name) {
  if (name.empty()) return true;
  std::size_t start = 0;
  for (std::size_t index = 0;; ++index) {
    const std::size_t end = name.find_first_of("-_", start);
    const std::string_view part =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (index == 0) {
      if (part.size() != 2 || !all_of(part, [](int c) { return std::isalpha(c); })) return false;
      const std::size_t at = iso_639_1.find(lower_ascii(part));
      if (at == std::string_view::npos || at % 3 != 0) return false;
    } else {
      const bool script = part.size() == 4 && all_of(part, [](int c) { return std::isalpha(c); });
      const bool region =
          (part.size() == 2 && all_of(part, [](int c) { return std::isalpha(c); })) ||
          (part.size() == 3 && all_of(part, [](int c) { return std::isdigit(c); }));
      const bool variant = (part.size() >= 5 && part.size() <= 8 &&
                            all_of(part, [](int c) { return std::isalnum(c); })) ||
                           (part.size() == 4 && std::isdigit(static_cast<unsigned char>(part[0])) &&
                            all_of(part, [](int c) { return std::isalnum(c); }));
      if (!script && !region && !variant) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Loc::Loc(std::string culture) : culture_(std::move(culture)) {
  russian_ = language_of(culture_) == "ru";
}

std::string_view Loc::operator[](Msg id) const {
  const auto index = static_cast<std::size_t>(id);
  if (index >= msg_count)
    return loc_tables::english[static_cast<std::size_t>(Msg::ErrorUnexpected)].text;
  return russian_ ? loc_tables::russian[index].text : loc_tables::english[index].text;
}

std::string Loc::format(Msg id, std::initializer_list<LocArg> args) const {
  return fill_placeholders((*this)[id], args);
}

std::string Loc::group_digits(std::uint64_t value) const {
  const std::string digits = std::to_string(value);
  const std::string_view separator = russian_ ? "\u00A0" : ",";
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += separator;
    out += digits[i];
  }
  return out;
}

std::string Loc::for_failure(const IpcFailure& failure) const {
  return for_failure(failure.code ? std::optional<std::string_view>(*failure.code) : std::nullopt,
                     failure.detail.value_or(std::string()));
}

std::string Loc::for_failure(std::optional<std::string_view> code, std::string_view detail) const {
  if (const auto id = message_for(code)) return std::string((*this)[*id]);
  if (!base::utf8::trim_white_space(detail).empty()) return std::string(detail);
  return std::string((*this)[Msg::ErrorUnexpected]);
}

std::string Loc::for_skipped_reason(std::string_view reason) const {
  if (reason == "not built for this platform")
    return std::string((*this)[Msg::PortalReasonNotForPlatform]);
  constexpr std::string_view needs = "needs ";
  if (!reason.starts_with(needs)) return std::string(reason);
  const std::string_view rest = reason.substr(needs.size());
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) return std::string(reason);
  const std::string_view platform = rest.substr(0, space);
  const std::string_view version = rest.substr(space + 1);
  if (platform != "Windows" && platform != "macOS") return std::string(reason);
  // Two to four numbers joined by dots, as the service writes an OS version.
  std::size_t numbers = 0;
  bool digit_before = false;
  for (const char c : version) {
    if (c >= '0' && c <= '9') {
      if (!digit_before) ++numbers;
      digit_before = true;
    } else if (c == '.' && digit_before) {
      digit_before = false;
    } else {
      return std::string(reason);
    }
  }
  if (!digit_before || numbers < 2 || numbers > 4) return std::string(reason);
  return format(Msg::PortalReasonNeedsSystem, {platform, version});
}

std::optional<Msg> Loc::message_for(std::optional<std::string_view> code) {
  if (!code) return std::nullopt;
  for (const KnownCode& known : known_codes)
    if (known.code == *code) return known.id;
  return std::nullopt;
}

}  // namespace quillmere::configurator_kit
