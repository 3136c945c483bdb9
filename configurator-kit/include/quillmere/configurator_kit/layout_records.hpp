#pragma once
// The Layout canvas records as the Configurator receives and sends them: the shared Screen and
// its parts, and the pipe's own forms of a Screen with its active flag and of the Topology.

#include <cstdint>
#include <optional>

#include "quillmere/configurator_kit/values.hpp"

namespace quillmere::configurator_kit {

// A rectangle of the system desktop, in pixels.
struct DesktopRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
constexpr auto describe(base::record::Tag<DesktopRect>) {
  using R = DesktopRect;
  return object<R>("DesktopRect", member("x", &R::x), member("y", &R::y),
                   member("width", &R::width), member("height", &R::height));
}

// A physical size in millimetres.
struct SizeMm {
  double width = 0;
  double height = 0;
};
constexpr auto describe(base::record::Tag<SizeMm>) {
  return object<SizeMm>("SizeMm", member("width", &SizeMm::width),
                        member("height", &SizeMm::height));
}

// One physical display.
struct DisplayMember {
  Text id;
  Text name;
};
constexpr auto describe(base::record::Tag<DisplayMember>) {
  return object<DisplayMember>("DisplayMember", member("id", &DisplayMember::id),
                               member("name", &DisplayMember::name));
}

// The operating system's display behind a Screen.
struct SystemDisplay {
  std::optional<DesktopRect> bounds;
  SharedList<DisplayMember> members;
  bool primary = false;
};
constexpr auto describe(base::record::Tag<SystemDisplay>) {
  using D = SystemDisplay;
  return object<D>("SystemDisplay", member("bounds", &D::bounds), member("members", &D::members),
                   member("primary", &D::primary));
}

// Where a Screen's physical size comes from. Read also in any letter case and as 0, 1, 2.
enum class SizeSource : std::uint8_t { Reported = 0, Manual = 1, Assumed = 2 };
constexpr auto wire_form(base::record::Tag<SizeSource>) {
  return WireForm<SizeSource, 3>{{"Reported", "Manual", "Assumed"}, true};
}

// One Screen on the Layout canvas. The Configurator's key order puts the pixel size, scale and
// system display before the physical sizes (the service's order differs; keys are matched by
// name, so both read alike).
struct Screen {
  Text id;
  Text node_id;
  double x = 0;  // millimetres on the Layout canvas
  double y = 0;
  double width = 0;
  double height = 0;
  std::optional<std::uint32_t> pixel_width;
  std::optional<std::uint32_t> pixel_height;
  std::optional<double> scale_factor;
  std::optional<SystemDisplay> system;
  std::optional<SizeMm> reported_size;
  std::optional<SizeMm> manual_size;
  SizeSource size_source = SizeSource::Assumed;
};
constexpr auto describe(base::record::Tag<Screen>) {
  using S = Screen;
  return object<S>("Screen", member("id", &S::id), member("node_id", &S::node_id),
                   member("x", &S::x), member("y", &S::y), member("width", &S::width),
                   member("height", &S::height), member("pixel_width", &S::pixel_width),
                   member("pixel_height", &S::pixel_height),
                   member("scale_factor", &S::scale_factor), member("system", &S::system),
                   member("reported_size", &S::reported_size),
                   member("manual_size", &S::manual_size), member("size_source", &S::size_source));
}

// One Screen of the Topology as the pipe delivers it: active while its display is connected to
// its Node; false for a disconnected display whose place the Group keeps.
struct ConfiguratorScreen {
  std::optional<Screen> screen;
  bool active = false;
};
constexpr auto describe(base::record::Tag<ConfiguratorScreen>) {
  using S = ConfiguratorScreen;
  return object<S>("ConfiguratorScreen", member("screen", &S::screen),
                   member("active", &S::active));
}

// The Topology as the Topology answer and event deliver it.
struct ConfiguratorTopology {
  std::uint64_t revision = 0;
  SharedList<ConfiguratorScreen> screens;
};
constexpr auto describe(base::record::Tag<ConfiguratorTopology>) {
  using T = ConfiguratorTopology;
  return object<T>("ConfiguratorTopology", member("revision", &T::revision),
                   member("screens", &T::screens));
}

}  // namespace quillmere::configurator_kit
