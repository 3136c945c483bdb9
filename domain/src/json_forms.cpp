#include "quillmere/domain/json_forms.hpp"

namespace quillmere {

void write_json(json::JsonWriter& w, Edge v) { w.string(name(v)); }
void write_json(json::JsonWriter& w, SizeSource v) { w.string(name(v)); }

void write_json(json::JsonWriter& w, const Point& v) {
  w.begin_object();
  w.member("x", v.x);
  w.member("y", v.y);
  w.end_object();
}

void write_json(json::JsonWriter& w, const SizeMm& v) {
  w.begin_object();
  w.member("width", v.width);
  w.member("height", v.height);
  w.end_object();
}

void write_json(json::JsonWriter& w, const DesktopRect& v) {
  w.begin_object();
  w.member("x", v.x);
  w.member("y", v.y);
  w.member("width", v.width);
  w.member("height", v.height);
  w.end_object();
}

void write_json(json::JsonWriter& w, const DisplayMember& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("name", v.name);
  w.end_object();
}

void write_json(json::JsonWriter& w, const SystemDisplay& v) {
  w.begin_object();
  w.member("bounds", v.bounds);
  w.member("members", v.members);
  w.member("primary", v.primary);
  w.end_object();
}

void write_json(json::JsonWriter& w, const Chord& v) {
  w.begin_object();
  w.member("key", v.key);
  w.member("modifiers", v.modifiers);
  w.end_object();
}

void write_json(json::JsonWriter& w, const Screen& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("node_id", v.node_id);
  w.member("x", v.x);
  w.member("y", v.y);
  w.member("width", v.width);
  w.member("height", v.height);
  w.member("reported_size", v.reported_size);
  w.member("manual_size", v.manual_size);
  w.member("size_source", v.size_source);
  w.member("pixel_width", v.pixel_width);
  w.member("pixel_height", v.pixel_height);
  w.member("scale_factor", v.scale_factor);
  w.member("system", v.system);
  w.end_object();
}

void write_json(json::JsonWriter& w, const Topology& v) {
  w.begin_object();
  w.member("revision", v.revision);
  w.member("screens", v.screens);
  w.end_object();
}

void write_json(json::JsonWriter& w, PortalChoiceMode v) { w.string(name(v)); }

void write_json(json::JsonWriter& w, const PortalChoice& v) {
  w.begin_object();
  w.member("mode", v.mode);
  w.member("portal", v.portal);
  w.member("favourites", v.favourites);
  w.end_object();
}

void write_json(json::JsonWriter& w, const UserPalette& v) {
  w.begin_object();
  w.member("name", v.name);
  w.member("colors", v.colors);
  w.end_object();
}

void write_json(json::JsonWriter& w, const PortalSettings& v) {
  w.begin_object();
  w.member("style", v.style);
  w.member("palette", v.palette);
  w.member("random_palettes", v.random_palettes);
  w.member("enabled_palettes", v.enabled_palettes);
  w.member("palette_edits", v.palette_edits);
  w.member("user_palettes", v.user_palettes);
  w.end_object();
}

void write_json(json::JsonWriter& w, Curve v) { w.string(name(v)); }

void write_json(json::JsonWriter& w, const Curves& v) {
  w.begin_object();
  w.member("approach_fade_in", v.approach_fade_in);
  w.member("approach_fade_out", v.approach_fade_out);
  w.member("fade_in", v.fade_in);
  w.member("hold", v.hold);
  w.member("fade_out", v.fade_out);
  w.member("cancel", v.cancel);
  w.member("recede_fade_in", v.recede_fade_in);
  w.member("recede_fade", v.recede_fade);
  w.end_object();
}

void write_json(json::JsonWriter& w, const Window& v) {
  w.begin_object();
  w.member("depth", v.depth);
  w.member("span", v.span);
  w.member("approach_fade_in", v.approach_fade_in);
  w.member("approach_fade_out", v.approach_fade_out);
  w.member("fade_in", v.fade_in);
  w.member("hold", v.hold);
  w.member("fade_out", v.fade_out);
  w.member("cancel", v.cancel);
  w.member("recede_fade_in", v.recede_fade_in);
  w.member("recede_fade", v.recede_fade);
  w.member("curves", v.curves);
  w.end_object();
}

void write_json(json::JsonWriter& w, const Motion& v) {
  w.begin_object();
  w.member("anchor", v.anchor);
  w.member("offset", v.offset);
  w.member("distance", v.distance);
  w.member("speed", v.speed);
  w.member("angle", v.angle);
  w.member("eta", v.eta);
  w.end_object();
}

}  // namespace quillmere
