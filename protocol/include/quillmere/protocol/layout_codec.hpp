#pragma once
// Binary forms of the domain records: fields in declaration order, enumerations as their index.

#include "quillmere/domain/layout.hpp"
#include "quillmere/domain/portal_settings.hpp"
#include "quillmere/domain/portal_timing.hpp"
#include "quillmere/protocol/binary_codec.hpp"

namespace quillmere {

void write_value(binary_codec::Writer& w, Edge v);
void write_value(binary_codec::Writer& w, SizeSource v);
void write_value(binary_codec::Writer& w, const Point& v);
void write_value(binary_codec::Writer& w, const SizeMm& v);
void write_value(binary_codec::Writer& w, const DesktopRect& v);
void write_value(binary_codec::Writer& w, const DisplayMember& v);
void write_value(binary_codec::Writer& w, const SystemDisplay& v);
void write_value(binary_codec::Writer& w, const Chord& v);
void write_value(binary_codec::Writer& w, const Screen& v);
void write_value(binary_codec::Writer& w, const Topology& v);
void write_value(binary_codec::Writer& w, PortalChoiceMode v);
void write_value(binary_codec::Writer& w, const PortalChoice& v);
void write_value(binary_codec::Writer& w, const UserPalette& v);
void write_value(binary_codec::Writer& w, const PortalSettings& v);
void write_value(binary_codec::Writer& w, Curve v);
void write_value(binary_codec::Writer& w, const Curves& v);
void write_value(binary_codec::Writer& w, const Window& v);
void write_value(binary_codec::Writer& w, const Motion& v);

binary_codec::Result<void> read_value(binary_codec::Reader& r, Edge& v);
binary_codec::Result<void> read_value(binary_codec::Reader& r, SizeSource& v);
binary_codec::Result<void> read_value(binary_codec::Reader& r, Point& v);
binary_codec::Result<void> read_value(binary_codec::Reader& r, SizeMm& v);
binary_codec::Result<void> read_value(binary_codec::Reader& r, DesktopRect& v);
binary_codec::Result<void> read_value(binary_codec::Reader& r, DisplayMember& v);
binary_codec::Result<void> read_value(binary_codec::Reader& r, SystemDisplay& v);
binary_codec::Result<void> read_value(binary_codec::Reader& r, Chord& v);
binary_codec::Result<void> read_value(binary_codec::Reader& r, Screen& v);
binary_codec::Result<void> read_value(binary_codec::Reader& r, Topology& v);
binary_codec::Result<void> read_value(binary_codec::Reader& r, PortalChoiceMode& v);
binary_codec::Result<void> read_value(binary_codec::Reader& r, PortalChoice& v);
binary_codec::Result<void> read_value(binary_codec::Reader& r, UserPalette& v);
binary_codec::Result<void> read_value(binary_codec::Reader& r, PortalSettings& v);
binary_codec::Result<void> read_value(binary_codec::Reader& r, Curve& v);
binary_codec::Result<void> read_value(binary_codec::Reader& r, Curves& v);
binary_codec::Result<void> read_value(binary_codec::Reader& r, Window& v);
binary_codec::Result<void> read_value(binary_codec::Reader& r, Motion& v);

}  // namespace quillmere
