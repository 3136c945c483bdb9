// Reading registers from their stored JSON form. Every record is described once for the strict
// reader; a stored register is read from its own JSON tree under the stored-tree rules (members
// in key order, the last of a repeated key counting, unknown members skipped).

#include "quillmere/base/json_read.hpp"
#include "quillmere/protocol/registers.hpp"

namespace quillmere {

// The Layout and Portal records inside registers. Their descriptions live here, beside the
// register reader that is their only user.

constexpr auto json_enum(json::Tag<SizeSource>) {
  return json::enumeration<SizeSource>(json::unit("Reported", SizeSource::Reported),
                                       json::unit("Manual", SizeSource::Manual),
                                       json::unit("Assumed", SizeSource::Assumed));
}

constexpr auto json_record(json::Tag<SizeMm>) {
  return json::record<SizeMm>("SizeMm", json::required("width", &SizeMm::width),
                              json::required("height", &SizeMm::height));
}

constexpr auto json_record(json::Tag<DesktopRect>) {
  return json::record<DesktopRect>(
      "DesktopRect", json::required("x", &DesktopRect::x), json::required("y", &DesktopRect::y),
      json::required("width", &DesktopRect::width), json::required("height", &DesktopRect::height));
}

constexpr auto json_record(json::Tag<DisplayMember>) {
  return json::record<DisplayMember>("DisplayMember", json::required("id", &DisplayMember::id),
                                     json::required("name", &DisplayMember::name));
}

constexpr auto json_record(json::Tag<SystemDisplay>) {
  return json::record<SystemDisplay>("SystemDisplay",
                                     json::required("bounds", &SystemDisplay::bounds),
                                     json::required("members", &SystemDisplay::members),
                                     json::required("primary", &SystemDisplay::primary));
}

constexpr auto json_record(json::Tag<Screen>) {
  return json::record<Screen>(
      "Screen", json::required("id", &Screen::id), json::required("node_id", &Screen::node_id),
      json::required("x", &Screen::x), json::required("y", &Screen::y),
      json::required("width", &Screen::width), json::required("height", &Screen::height),
      json::optional("reported_size", &Screen::reported_size),
      json::optional("manual_size", &Screen::manual_size),
      json::required("size_source", &Screen::size_source),
      json::optional("pixel_width", &Screen::pixel_width),
      json::optional("pixel_height", &Screen::pixel_height),
      json::optional("scale_factor", &Screen::scale_factor),
      json::optional("system", &Screen::system));
}

constexpr auto json_enum(json::Tag<PortalChoiceMode>) {
  return json::enumeration<PortalChoiceMode>(
      json::unit("same", PortalChoiceMode::same),
      json::unit("random_favourite", PortalChoiceMode::random_favourite),
      json::unit("random_all", PortalChoiceMode::random_all));
}

constexpr auto json_record(json::Tag<PortalChoice>) {
  return json::record<PortalChoice>("PortalChoice", json::required("mode", &PortalChoice::mode),
                                    json::required("portal", &PortalChoice::portal),
                                    json::required("favourites", &PortalChoice::favourites));
}

constexpr auto json_record(json::Tag<UserPalette>) {
  return json::record<UserPalette>("UserPalette", json::required("name", &UserPalette::name),
                                   json::required("colors", &UserPalette::colors));
}

constexpr auto json_record(json::Tag<PortalSettings>) {
  return json::record<PortalSettings>(
      "PortalSettings", json::required("style", &PortalSettings::style),
      json::optional("palette", &PortalSettings::palette),
      json::required("random_palettes", &PortalSettings::random_palettes),
      json::required("enabled_palettes", &PortalSettings::enabled_palettes),
      json::required("palette_edits", &PortalSettings::palette_edits),
      json::required("user_palettes", &PortalSettings::user_palettes));
}

namespace registers {

constexpr auto json_record(json::Tag<Version>) {
  return json::record<Version>("Version", json::required("counter", &Version::counter),
                               json::required("node", &Version::node));
}

constexpr auto json_record(json::Tag<ScreenEntry>) {
  return json::record<ScreenEntry>("ScreenEntry", json::required("screen", &ScreenEntry::screen),
                                   json::required("active", &ScreenEntry::active),
                                   json::required("saved", &ScreenEntry::saved),
                                   json::required("order", &ScreenEntry::order));
}

constexpr auto json_record(json::Tag<ClipboardPolicy>) {
  return json::record<ClipboardPolicy>(
      "ClipboardPolicy", json::required("relay", &ClipboardPolicy::relay),
      json::required("relay_concealed", &ClipboardPolicy::relay_concealed));
}

constexpr auto json_record(json::Tag<PhaseTuning>) {
  return json::record<PhaseTuning>(
      "PhaseTuning", json::required("min_speed", &PhaseTuning::min_speed),
      json::required("lookahead", &PhaseTuning::lookahead),
      json::required("max_distance", &PhaseTuning::max_distance),
      json::required("min_travel", &PhaseTuning::min_travel),
      json::required("direction_smoothing", &PhaseTuning::direction_smoothing),
      json::required("cancel_grace", &PhaseTuning::cancel_grace),
      json::required("recede_min_speed", &PhaseTuning::recede_min_speed),
      json::required("recede_max_distance", &PhaseTuning::recede_max_distance));
}

constexpr auto json_record(json::Tag<Member>) {
  return json::record<Member>(
      "Member", json::required("node_id", &Member::node_id),
      json::required("display_name", &Member::display_name),
      json::required("fingerprint", &Member::fingerprint),
      json::required("addresses", &Member::addresses),
      json::required("admitted", &Member::admitted), json::required("removed", &Member::removed),
      json::optional("model", &Member::model), json::optional("os", &Member::os));
}

namespace {
template <RegisterKind K>
constexpr auto keyed(std::string_view n) {
  return json::payload<std::string>(n, [](RegisterKey& k, std::string&& id) {
    k.kind = K;
    k.id = std::move(id);
  });
}
template <RegisterKind K>
constexpr auto bare(std::string_view n) {
  return json::unit(n, [](RegisterKey& k) {
    k.kind = K;
    k.id.clear();
  });
}
template <RegisterKind K>
constexpr auto value_of(std::string_view n) {
  return json::payload<payload_t<K>>(n, [](RegisterValue& v, payload_t<K>&& p) {
    v.payload.template emplace<static_cast<std::size_t>(K)>(std::move(p));
  });
}
}  // namespace

constexpr auto json_enum(json::Tag<RegisterKey>) {
  using K = RegisterKind;
  return json::enumeration<RegisterKey>(
      keyed<K::Screen>("Screen"), bare<K::ClipboardPolicy>("ClipboardPolicy"),
      bare<K::HopSpeed>("HopSpeed"), bare<K::SystemTransitions>("SystemTransitions"),
      bare<K::CornerDrift>("CornerDrift"), bare<K::CornerTilt>("CornerTilt"),
      bare<K::PhysicalPortalSize>("PhysicalPortalSize"), bare<K::PhaseTuning>("PhaseTuning"),
      bare<K::PortalChoice>("PortalChoice"), keyed<K::Portal>("Portal"), keyed<K::Member>("Member"),
      bare<K::MeshHash>("MeshHash"));
}

constexpr auto json_enum(json::Tag<RegisterValue>) {
  using K = RegisterKind;
  return json::enumeration<RegisterValue>(
      value_of<K::Screen>("Screen"), value_of<K::ClipboardPolicy>("ClipboardPolicy"),
      value_of<K::HopSpeed>("HopSpeed"), value_of<K::SystemTransitions>("SystemTransitions"),
      value_of<K::CornerDrift>("CornerDrift"), value_of<K::CornerTilt>("CornerTilt"),
      value_of<K::PhysicalPortalSize>("PhysicalPortalSize"),
      value_of<K::PhaseTuning>("PhaseTuning"), value_of<K::PortalChoice>("PortalChoice"),
      value_of<K::Portal>("Portal"), value_of<K::Member>("Member"),
      value_of<K::MeshHash>("MeshHash"));
}

constexpr auto json_record(json::Tag<Register>) {
  return json::record<Register>("Register", json::required("key", &Register::key),
                                json::required("value", &Register::value),
                                json::required("version", &Register::version));
}

std::expected<Register, RegisterReadError> read_register(const json::HeldValue& value) {
  auto reg = json::read_held<Register>(value, json::HeldRules::Stored);
  if (!reg) return std::unexpected(RegisterReadError{std::move(reg.error().message)});
  return std::move(*reg);
}

}  // namespace registers
}  // namespace quillmere
