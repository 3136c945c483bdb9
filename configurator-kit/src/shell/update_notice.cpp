// The update notice: the service's offer, its link kept only when it is a safe https address.

#include "quillmere/configurator_kit/update_notice.hpp"

#include <cctype>

namespace quillmere::configurator_kit {
namespace {

bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Characters a URI may carry outside its authority (RFC 3986 unreserved, sub-delims, ":", "@",
// "/", "?", "#", and "%" as the start of an escape), and bytes of non-ASCII characters (an IRI).
bool uri_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;
  if (std::isalnum(u)) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?#%[]").find(c) != std::string_view::npos;
}

bool well_escaped(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!uri_char(s[i])) return false;
    if (s[i] == '%' && (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2]))) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A host: a bracketed IP literal or a registered name (letters, digits, "-", ".", "_", "~",
// escapes and non-ASCII characters).
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2))
      if (!is_hex(c) && c != ':' && c != '.') return false;
    return true;
  }
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u >= 0x80 || std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%'))
      return false;
  }
  return well_escaped(host);
}

}  // namespace

std::optional<std::string> UpdateNotice::safe_download_uri(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  const std::string_view uri = *text;
  if (!well_escaped(uri)) return std::nullopt;  // spaces, controls, backslashes, quotes

  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(uri[0])) return std::nullopt;
  const std::string_view scheme = uri.substr(0, colon);
  for (char c : scheme)
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  if (lower(scheme) != "https") return std::nullopt;

  std::string_view rest = uri.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;  // no authority, so no host
  rest.remove_prefix(2);
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // user information

  std::string_view host = authority;
  std::string_view port;
  const std::size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos &&
      authority.find(']', port_colon) == std::string_view::npos) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
  }
  if (!valid_host(host)) return std::nullopt;
  if (port.size() > 5) return std::nullopt;
  for (char c : port)
    if (!is_digit(c)) return std::nullopt;
  if (!port.empty() && std::stoul(std::string(port)) > 65535) return std::nullopt;
  if (tail.find_first_of("[]") != std::string_view::npos) return std::nullopt;

  std::string normal = "https://" + lower(host);
  if (!port.empty()) normal += ":" + std::string(port);
  normal += tail;
  return normal;
}

UpdateNotice UpdateNotice::from(const AvailableUpdate& offer) {
  UpdateNotice notice;
  notice.version = offer.version.value_or(std::string());
  notice.release_notes = offer.release_notes;
  notice.download_uri = safe_download_uri(offer.download_url);
  return notice;
}

std::optional<UpdateNotice> UpdateNotice::shown_update(NodeLink link, const NodeSlices& slices) {
  if (link != NodeLink::Connected || !slices.available_update) return std::nullopt;
  return from(*slices.available_update);
}

}  // namespace quillmere::configurator_kit
