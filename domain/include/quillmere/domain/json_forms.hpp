#pragma once
// JSON forms of the domain records: objects keyed by field name in declaration order, every
// field written, enumerations by their name.

#include "quillmere/base/json_write.hpp"
#include "quillmere/domain/layout.hpp"
#include "quillmere/domain/portal_settings.hpp"
#include "quillmere/domain/portal_timing.hpp"

namespace quillmere {

void write_json(json::JsonWriter& w, Edge v);
void write_json(json::JsonWriter& w, SizeSource v);
void write_json(json::JsonWriter& w, const Point& v);
void write_json(json::JsonWriter& w, const SizeMm& v);
void write_json(json::JsonWriter& w, const DesktopRect& v);
void write_json(json::JsonWriter& w, const DisplayMember& v);
void write_json(json::JsonWriter& w, const SystemDisplay& v);
void write_json(json::JsonWriter& w, const Chord& v);
void write_json(json::JsonWriter& w, const Screen& v);
void write_json(json::JsonWriter& w, const Topology& v);

void write_json(json::JsonWriter& w, PortalChoiceMode v);
void write_json(json::JsonWriter& w, const PortalChoice& v);
void write_json(json::JsonWriter& w, const UserPalette& v);
void write_json(json::JsonWriter& w, const PortalSettings& v);

void write_json(json::JsonWriter& w, Curve v);
void write_json(json::JsonWriter& w, const Curves& v);
void write_json(json::JsonWriter& w, const Window& v);
void write_json(json::JsonWriter& w, const Motion& v);

}  // namespace quillmere
