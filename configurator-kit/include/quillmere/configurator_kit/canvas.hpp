#pragma once
// The Layout canvas geometry: rectangles in canvas millimetres or view DIPs, the view transform
// with fitting and zooming, edge snapping and drag clamping, and a Screen's size and resizing by
// its diagonal. Pure computation; x grows to the right and y downwards in both spaces.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quillmere/configurator_kit/layout_records.hpp"
#include "quillmere/domain/layout.hpp"

namespace quillmere::configurator_kit {

// A rectangle; two NaN coordinates compare equal.
struct Bounds {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;

  double width() const { return right - left; }
  double height() const { return bottom - top; }

  static Bounds of(const Screen& screen);
  static Bounds offset(const Bounds& b, double dx, double dy);
  static Bounds union_of(const Bounds& a, const Bounds& b);
  // Absent for an empty sequence.
  static std::optional<Bounds> enclosing(std::span<const Bounds> all);

  friend bool operator==(const Bounds& a, const Bounds& b);
};

// Canvas millimetres to view DIPs: a canvas point (x, y) is drawn at
// (scale·x + offset_x, scale·y + offset_y). Zoom limits are relative to the scale of the last fit.
struct Viewport {
  double scale = 1;
  double offset_x = 0;
  double offset_y = 0;
  double fit_scale = 1;

  double zoom() const { return scale / fit_scale; }

  // Centres the rectangle with `margin` DIPs around it, never above 2 DIPs per millimetre; without
  // a usable rectangle or view, scale 1 with the canvas origin at the view centre.
  static Viewport fitting(const std::optional<Bounds>& rect, double view_width, double view_height,
                          double margin);
  // Zoom (relative to the fit) kept within 0.2..4; the canvas point under the pivot stays there.
  static Viewport zoomed(const Viewport& v, double factor, double pivot_x, double pivot_y);
  static Bounds to_view(const Viewport& v, const Bounds& mm);
  static domain::Point to_topology(const Viewport& v, double view_x, double view_y);
  static Bounds visible_rect(const Viewport& v, double view_width, double view_height);

  friend bool operator==(const Viewport&, const Viewport&) = default;
};

// Edge snapping: the offset that puts one of the moving edges on an edge of another rectangle.
struct EdgeSnap {
  using Interval = std::pair<double, double>;  // (low, high) on one axis

  // The smallest candidate within the threshold; on equal magnitude the first one met.
  static std::optional<double> nearest(std::span<const Interval> moving,
                                       std::span<const Interval> others, double threshold);
  // (x, y); 0 on an axis where nothing snaps. The axes are independent.
  static domain::Point offset(std::span<const Bounds> moving, std::span<const Bounds> others,
                              double threshold);
  // One moving x edge and one moving y edge (a resize corner).
  static std::pair<std::optional<double>, std::optional<double>> edge_offsets(
      double x_edge, double y_edge, std::span<const Bounds> others, double threshold);
};

// Keeps at least `margin` of a dragged group (all of it when smaller) inside the allowed area.
struct DragClamp {
  static domain::Point correction(const Bounds& moving, const Bounds& allowed, double margin);
  static double axis(double moving_low, double moving_high, double allowed_low, double allowed_high,
                     double margin);
};

// ---- Screen size and resizing

enum class ResizeCorner : std::uint8_t {
  TopLeft = 0,
  TopRight = 1,
  BottomLeft = 2,
  BottomRight = 3
};

struct ResizeCorners {
  static ResizeCorner opposite(ResizeCorner c);
  static domain::Point point_of(ResizeCorner c, const Bounds& b);
};

struct ScreenResizing {
  static constexpr double min_inches = 5;
  static constexpr double max_inches = 150;
  static constexpr double mm_per_inch = 25.4;

  // The size of diagonal `inches` (clamped to 5..150) with width/height = aspect.
  static SizeMm size(double inches, double aspect);
  // The rectangle of `size` whose corner opposite `corner` is `anchor`.
  static Bounds rect_at(domain::Point anchor, ResizeCorner corner, SizeMm size);
  // The rectangle for the pointer at `pointer` while `corner` of `start` is dragged; the moving
  // corner's edges snap to the others' edges within the threshold.
  static Bounds rect(const Bounds& start, ResizeCorner corner, domain::Point pointer, double aspect,
                     std::span<const Bounds> others, double threshold);
};

// A resize in progress. The rectangle is always computed from `start`, so it depends only on the
// pointer position.
struct ArrangementResize {
  ResizeCorner corner = ResizeCorner::BottomRight;
  Bounds start;
  double aspect = 1;
  Bounds rect;

  ArrangementResize dragged(domain::Point pointer, std::span<const Bounds> others,
                            double threshold) const;
  friend bool operator==(const ArrangementResize& a, const ArrangementResize& b);
};

struct ScreenSizeExtensions {
  static double diagonal_inches(const Screen& s);
  // Width/height of the Screen's system display in pixels; absent without one or when empty.
  static std::optional<double> pixel_aspect(const Screen& s);
  static bool can_resize(const Screen& s) { return pixel_aspect(s).has_value(); }
  // At most one decimal, no trailing zero, then U+2033. `decimal_point` is the culture's
  // separator.
  static std::string diagonal_text(double inches, std::string_view decimal_point = ".");
  // The resolution text alone for an assumed size, else the diagonal, " · " and the resolution.
  static std::string size_summary(const Screen& s, std::string_view resolution,
                                  std::string_view decimal_point = ".");
  static std::optional<SizeMm> size_for(const Screen& s, double inches);
  // The Screen placed at and sized to the rectangle, its size now manual.
  static Screen resized(const Screen& s, const Bounds& rect);
};

}  // namespace quillmere::configurator_kit
