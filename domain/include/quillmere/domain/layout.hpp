#pragma once
// The records of the Layout canvas: Screens in millimetres, the system displays behind them,
// and the Topology that holds every Screen of the Mesh. All records are plain values; equality
// compares every field with IEEE semantics for floats (a record holding NaN is unequal even to
// its own copy).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/base/record.hpp"

namespace quillmere::domain {

// One side of a Screen. The value is the side's byte in the binary form and its index when the
// sides are iterated. Right and Left are the vertical edges (positions along them run in y).
enum class Edge : std::uint8_t { Right = 0, Left = 1, Bottom = 2, Top = 3 };
inline constexpr Edge all_edges[] = {Edge::Right, Edge::Left, Edge::Bottom, Edge::Top};
std::string_view name(Edge edge);
constexpr auto describe(base::record::Tag<Edge>) {
  return base::record::enumeration<Edge>(
      base::record::unit("Right", Edge::Right), base::record::unit("Left", Edge::Left),
      base::record::unit("Bottom", Edge::Bottom), base::record::unit("Top", Edge::Top));
}
constexpr bool is_vertical(Edge edge) { return edge == Edge::Right || edge == Edge::Left; }

// Which physical size of a Screen is in force. Assumed: neither the display nor a user gave one.
enum class SizeSource : std::uint8_t { Reported = 0, Manual = 1, Assumed = 2 };
std::string_view name(SizeSource source);
constexpr auto describe(base::record::Tag<SizeSource>) {
  return base::record::enumeration<SizeSource>(base::record::unit("Reported", SizeSource::Reported),
                                               base::record::unit("Manual", SizeSource::Manual),
                                               base::record::unit("Assumed", SizeSource::Assumed));
}

struct Point {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const Point&) const = default;
};
constexpr auto describe(base::record::Tag<Point>) {
  return base::record::fields<Point>("Point", base::record::required("x", &Point::x),
                                     base::record::required("y", &Point::y));
}

struct SizeMm {
  double width = 0.0;
  double height = 0.0;
  bool operator==(const SizeMm&) const = default;

  // The size when it is a plausible physical display size (both sides finite and positive,
  // diagonal 5 to 150 inches inclusive), else none.
  static std::optional<SizeMm> plausible(double width, double height);
};
constexpr auto describe(base::record::Tag<SizeMm>) {
  return base::record::fields<SizeMm>("SizeMm", base::record::required("width", &SizeMm::width),
                                      base::record::required("height", &SizeMm::height));
}

// A rectangle; desktop pixels where it describes a system display.
struct DesktopRect {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  bool operator==(const DesktopRect&) const = default;
};
constexpr auto describe(base::record::Tag<DesktopRect>) {
  return base::record::fields<DesktopRect>("DesktopRect",
                                           base::record::required("x", &DesktopRect::x),
                                           base::record::required("y", &DesktopRect::y),
                                           base::record::required("width", &DesktopRect::width),
                                           base::record::required("height", &DesktopRect::height));
}

// One physical display (monitor) showing a system display.
struct DisplayMember {
  std::string id;
  std::string name;
  bool operator==(const DisplayMember&) const = default;

  // "{len}:{node id}:{member id}": the id of the Screen of a system display. The leading byte
  // length keeps the text unambiguous whatever characters the two ids hold.
  static std::string identity_text(std::string_view node_id, std::string_view member_id);
};
constexpr auto describe(base::record::Tag<DisplayMember>) {
  return base::record::fields<DisplayMember>("DisplayMember",
                                             base::record::required("id", &DisplayMember::id),
                                             base::record::required("name", &DisplayMember::name));
}

// The operating system's display behind a Screen.
struct SystemDisplay {
  DesktopRect bounds;
  std::vector<DisplayMember> members;
  bool primary = false;
  bool operator==(const SystemDisplay&) const = default;
};
constexpr auto describe(base::record::Tag<SystemDisplay>) {
  return base::record::fields<SystemDisplay>(
      "SystemDisplay", base::record::required("bounds", &SystemDisplay::bounds),
      base::record::required("members", &SystemDisplay::members),
      base::record::required("primary", &SystemDisplay::primary));
}

// A key chord (key code and modifier bit set).
struct Chord {
  std::uint16_t key = 0;
  std::uint32_t modifiers = 0;
  bool operator==(const Chord&) const = default;
};
constexpr auto describe(base::record::Tag<Chord>) {
  return base::record::fields<Chord>("Chord", base::record::required("key", &Chord::key),
                                     base::record::required("modifiers", &Chord::modifiers));
}

enum class ScreenSizeError : std::uint8_t { NoDisplay = 0, InvalidSize = 1 };
std::string_view text(ScreenSizeError error);

// Result of stepping a point against a Screen's edges.
struct EdgeStep {
  enum class Kind : std::uint8_t { Inside, AtEdge, Leaves };
  Kind kind = Kind::Inside;
  Point point;  // the new point beyond the Screen; meaningful for Leaves only
  bool operator==(const EdgeStep&) const = default;
};

// A point and a delta mapped from desktop pixels onto a Screen, in millimetres.
struct MappedMotion {
  Point point;
  Point delta;
  bool operator==(const MappedMotion&) const = default;
};

// Millimetres of one pixel of a display whose physical size is unknown (25.4 / 96).
inline constexpr double mm_per_reference_pixel = 0.26458333333333334;

// One Screen of one Node on the Layout canvas (x grows right, y grows down, millimetres).
struct Screen {
  std::string id;
  std::string node_id;
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  std::optional<SizeMm> reported_size;
  std::optional<SizeMm> manual_size;
  SizeSource size_source = SizeSource::Assumed;
  std::optional<std::uint32_t> pixel_width;
  std::optional<std::uint32_t> pixel_height;
  std::optional<double> scale_factor;
  std::optional<SystemDisplay> system;

  bool operator==(const Screen&) const = default;

  // The base Screen of a Node at (x, y): id "{node}-screen", 600 x 400 mm, Assumed, nothing else.
  static Screen new_assumed(std::string_view node_id, double x, double y);
  static std::string default_id(std::string_view node_id);

  // Sets the physical size from a requested size, keeping the display's pixel proportions; only
  // the requested diagonal counts (clamped to 5..150 inches). On failure nothing changes.
  [[nodiscard]] std::expected<void, ScreenSizeError> resize_keeping_proportions(double width,
                                                                                double height);

  // ---- geometry (all pure; degenerate rectangles give a no-op or no result, never a crash) ----

  // True when the canvas rectangle has finite, non-negative extents and a finite origin.
  bool well_formed() const;
  // The rule every Screen that is stored, shared or routed to keeps: a finite origin and far
  // edges that are finite and lie beyond it (x < x + width, y < y + height). A positive width
  // alone is not enough: far from the origin, x + width rounds back to x.
  bool has_valid_bounds() const;
  // Size of one display pixel in mm: (width / bounds width, height / bounds height) with a
  // system display, else 1 mm both ways.
  Point display_band() const;
  // ((px - x) / width, (py - y) / height), each clamped to 0..1; NaN stays NaN.
  Point relative_position(double px, double py) const;
  // The point clamped into the rectangle. A degenerate rectangle returns the point unchanged.
  Point clamp_point(double px, double py) const;
  EdgeStep edge_step(Point point, Point velocity) const;
  EdgeStep edge_step_min_speed(Point point, Point velocity, double min_speed) const;
  // The side the point lies beyond (largest relative excess; ties Right, Left, Bottom, Top).
  std::optional<Edge> exit_side(double px, double py) const;
  // On a target Screen: the approach angle (radians, within +-60 degrees) for a point that left
  // its Screen through `side`; none when the point lies within this Screen's span on that side.
  std::optional<double> approach_angle(Edge side, double px, double py) const;
  // The entry point on `target`, slid away from the corner the pointer passed by half of
  // `distance` (in reference pixels when `reference_pixels`, else pixels of target's display).
  static Point slide_entry_point(const Screen& source, const Screen& target, Point beyond,
                                 Point entry, double distance, bool reference_pixels);
  // Desktop pixel position and delta on `display` mapped onto this Screen.
  std::optional<MappedMotion> point_from_display(double px, double py, double dx, double dy,
                                                 const DesktopRect& display, bool linear) const;
  // The desktop pixel that shows a Layout point: on the system bounds, else on `fallback`.
  Point display_point(double px, double py, const DesktopRect& fallback) const;
};
constexpr auto describe(base::record::Tag<Screen>) {
  return base::record::fields<Screen>(
      "Screen", base::record::required("id", &Screen::id),
      base::record::required("node_id", &Screen::node_id), base::record::required("x", &Screen::x),
      base::record::required("y", &Screen::y), base::record::required("width", &Screen::width),
      base::record::required("height", &Screen::height),
      base::record::optional("reported_size", &Screen::reported_size),
      base::record::optional("manual_size", &Screen::manual_size),
      base::record::required("size_source", &Screen::size_source),
      // The last four may also be left off the end of the array form.
      base::record::defaulted("pixel_width", &Screen::pixel_width),
      base::record::defaulted("pixel_height", &Screen::pixel_height),
      base::record::defaulted("scale_factor", &Screen::scale_factor),
      base::record::defaulted("system", &Screen::system));
}

// Every Screen of the Mesh. `revision` counts changes and saturates at the largest u64.
struct Topology {
  std::uint64_t revision = 0;
  std::vector<Screen> screens;

  bool operator==(const Topology&) const = default;

  // First Screen with this id (byte equality), or null.
  const Screen* screen(std::string_view id) const;
  Screen* screen(std::string_view id);

  // Adds one to the revision, saturating.
  void raise_revision();

  // The position where ensure_node_screen would put a new default Screen.
  Point default_screen_position() const;
  // Gives a Node without a Screen its default Screen; true when one was added.
  bool ensure_node_screen(std::string_view node_id);
  // When a Screen of the Node overlaps a Screen of another Node, moves all of the Node's Screens
  // together so that their top left corner is where a new default Screen would go among the
  // others (right of the right-most of them); true when they moved.
  bool move_clear_of_others(std::string_view node_id);
  // Applies the positions of a Screen list submitted for the whole Topology and takes over a
  // Screen that the list shows under `own_node_id`; true when the Topology changed.
  bool replace_node_id(const std::vector<Screen>& submitted, std::string_view own_node_id);
};
constexpr auto describe(base::record::Tag<Topology>) {
  return base::record::fields<Topology>("Topology",
                                        base::record::required("revision", &Topology::revision),
                                        base::record::required("screens", &Topology::screens));
}

}  // namespace quillmere::domain
