#include "quillmere/protocol/layout_codec.hpp"

namespace quillmere {

using binary_codec::Reader;
using binary_codec::Result;
using binary_codec::Writer;

namespace {

// Reads each field in turn and stops at the first failure.
template <class... Fields>
Result<void> read_fields(Reader& r, Fields&... fields) {
  Result<void> ok;
  static_cast<void>(((ok = read_value(r, fields), ok.has_value()) && ...));
  return ok;
}

template <class... Fields>
void write_fields(Writer& w, const Fields&... fields) {
  (write_value(w, fields), ...);
}

template <class E>
Result<void> read_enum(Reader& r, E& v, std::uint32_t variants) {
  auto index = binary_codec::read_index(r, variants);
  if (!index) return std::unexpected(index.error());
  v = static_cast<E>(*index);
  return {};
}

}  // namespace

void write_value(Writer& w, Edge v) { binary_codec::write_index(w, static_cast<std::uint32_t>(v)); }
void write_value(Writer& w, SizeSource v) {
  binary_codec::write_index(w, static_cast<std::uint32_t>(v));
}
void write_value(Writer& w, const Point& v) { write_fields(w, v.x, v.y); }
void write_value(Writer& w, const SizeMm& v) { write_fields(w, v.width, v.height); }
void write_value(Writer& w, const DesktopRect& v) { write_fields(w, v.x, v.y, v.width, v.height); }
void write_value(Writer& w, const DisplayMember& v) { write_fields(w, v.id, v.name); }
void write_value(Writer& w, const SystemDisplay& v) {
  write_fields(w, v.bounds, v.members, v.primary);
}
void write_value(Writer& w, const Chord& v) { write_fields(w, v.key, v.modifiers); }
void write_value(Writer& w, const Screen& v) {
  write_fields(w, v.id, v.node_id, v.x, v.y, v.width, v.height, v.reported_size, v.manual_size,
               v.size_source, v.pixel_width, v.pixel_height, v.scale_factor, v.system);
}
void write_value(Writer& w, const Topology& v) { write_fields(w, v.revision, v.screens); }
void write_value(Writer& w, PortalChoiceMode v) {
  binary_codec::write_index(w, static_cast<std::uint32_t>(v));
}
void write_value(Writer& w, const PortalChoice& v) {
  write_fields(w, v.mode, v.portal, v.favourites);
}
void write_value(Writer& w, const UserPalette& v) { write_fields(w, v.name, v.colors); }
void write_value(Writer& w, const PortalSettings& v) {
  write_fields(w, v.style, v.palette, v.random_palettes, v.enabled_palettes, v.palette_edits,
               v.user_palettes);
}
void write_value(Writer& w, Curve v) {
  binary_codec::write_index(w, static_cast<std::uint32_t>(v));
}
void write_value(Writer& w, const Curves& v) {
  write_fields(w, v.approach_fade_in, v.approach_fade_out, v.fade_in, v.hold, v.fade_out, v.cancel,
               v.recede_fade_in, v.recede_fade);
}
void write_value(Writer& w, const Window& v) {
  write_fields(w, v.depth, v.span, v.approach_fade_in, v.approach_fade_out, v.fade_in, v.hold,
               v.fade_out, v.cancel, v.recede_fade_in, v.recede_fade, v.curves);
}
void write_value(Writer& w, const Motion& v) {
  write_fields(w, v.anchor, v.offset, v.distance, v.speed, v.angle, v.eta);
}

Result<void> read_value(Reader& r, Edge& v) { return read_enum(r, v, 4); }
Result<void> read_value(Reader& r, SizeSource& v) { return read_enum(r, v, 3); }
Result<void> read_value(Reader& r, Point& v) { return read_fields(r, v.x, v.y); }
Result<void> read_value(Reader& r, SizeMm& v) { return read_fields(r, v.width, v.height); }
Result<void> read_value(Reader& r, DesktopRect& v) {
  return read_fields(r, v.x, v.y, v.width, v.height);
}
Result<void> read_value(Reader& r, DisplayMember& v) { return read_fields(r, v.id, v.name); }
Result<void> read_value(Reader& r, SystemDisplay& v) {
  return read_fields(r, v.bounds, v.members, v.primary);
}
Result<void> read_value(Reader& r, Chord& v) { return read_fields(r, v.key, v.modifiers); }
Result<void> read_value(Reader& r, Screen& v) {
  return read_fields(r, v.id, v.node_id, v.x, v.y, v.width, v.height, v.reported_size,
                     v.manual_size, v.size_source, v.pixel_width, v.pixel_height, v.scale_factor,
                     v.system);
}
Result<void> read_value(Reader& r, Topology& v) { return read_fields(r, v.revision, v.screens); }
Result<void> read_value(Reader& r, PortalChoiceMode& v) { return read_enum(r, v, 3); }
Result<void> read_value(Reader& r, PortalChoice& v) {
  return read_fields(r, v.mode, v.portal, v.favourites);
}
Result<void> read_value(Reader& r, UserPalette& v) { return read_fields(r, v.name, v.colors); }
Result<void> read_value(Reader& r, PortalSettings& v) {
  return read_fields(r, v.style, v.palette, v.random_palettes, v.enabled_palettes, v.palette_edits,
                     v.user_palettes);
}
Result<void> read_value(Reader& r, Curve& v) { return read_enum(r, v, 4); }
Result<void> read_value(Reader& r, Curves& v) {
  return read_fields(r, v.approach_fade_in, v.approach_fade_out, v.fade_in, v.hold, v.fade_out,
                     v.cancel, v.recede_fade_in, v.recede_fade);
}
Result<void> read_value(Reader& r, Window& v) {
  return read_fields(r, v.depth, v.span, v.approach_fade_in, v.approach_fade_out, v.fade_in, v.hold,
                     v.fade_out, v.cancel, v.recede_fade_in, v.recede_fade, v.curves);
}
Result<void> read_value(Reader& r, Motion& v) {
  return read_fields(r, v.anchor, v.offset, v.distance, v.speed, v.angle, v.eta);
}

}  // namespace quillmere
