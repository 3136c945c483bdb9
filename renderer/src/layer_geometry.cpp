#include "quillmere/renderer/layer_geometry.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace quillmere::renderer {

namespace {

template <class I>
I saturate(double v) {
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  // The limits as doubles: the upper one rounds up to 2^63 (2^31), which is out of range itself.
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  constexpr double hi = -lo;
  if (v <= lo) return std::numeric_limits<I>::min();
  if (v >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

bool along_vertical(PortalEdge edge) {
  return edge == PortalEdge::Left || edge == PortalEdge::Right;
}

// A rectangle in DIPs on the display.
struct DipRect {
  double x, y, width, height;
};

// Places a band of `across` DIPs from [a0, a0 + length] along the display's side named by `edge`.
DipRect place(PortalEdge edge, double a0, double length, double across, double w, double h) {
  switch (edge) {
    case PortalEdge::Left:
      return {0, a0, across, length};
    case PortalEdge::Right:
      return {w - across, a0, across, length};
    case PortalEdge::Top:
      return {a0, 0, length, across};
    case PortalEdge::Bottom:
      return {a0, h - across, length, across};
  }
  return {};
}

PixelRect to_px(const DipRect& r, double scale) {
  const std::int64_t x0 = saturate_i64(std::floor(scale * r.x));
  const std::int64_t y0 = saturate_i64(std::floor(scale * r.y));
  std::int64_t pw = saturate_i64(std::ceil(scale * (r.x + r.width))) - x0;
  std::int64_t ph = saturate_i64(std::ceil(scale * (r.y + r.height))) - y0;
  if (pw < 2) pw = 1;
  if (ph < 2) ph = 1;
  return {x0, y0, pw, ph};
}

// The anchor's fraction along the edge range, not clamped.
double anchor_fraction(const PortalLayer& layer) {
  const auto [start, end] = layer.edge_range;
  return (*layer.view.anchor - start) / (end - start);
}

double clamp01(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); }

double stage_value(domain::Stage s) { return static_cast<double>(static_cast<std::uint8_t>(s)); }

}  // namespace

std::int64_t saturate_i64(double v) { return saturate<std::int64_t>(v); }
std::int32_t saturate_i32(double v) { return saturate<std::int32_t>(v); }

std::array<std::uint8_t, 128> HopBlock::bytes() const {
  std::array<std::uint8_t, 128> out{};
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(slots[i]);
    for (std::size_t b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return out;
}

namespace hop_constants {

namespace {
constexpr std::array<double HopValues::*, 29> value_fields{&HopValues::tail_intensity,
                                                           &HopValues::tail_rise,
                                                           &HopValues::tail_cancel,
                                                           &HopValues::tail_age,
                                                           &HopValues::flash_intensity,
                                                           &HopValues::flash_rise,
                                                           &HopValues::flash_cancel,
                                                           &HopValues::flash_age,
                                                           &HopValues::tail_stage,
                                                           &HopValues::flash_stage,
                                                           &HopValues::incoming,
                                                           &HopValues::seed,
                                                           &HopValues::offset,
                                                           &HopValues::distance,
                                                           &HopValues::speed,
                                                           &HopValues::angle,
                                                           &HopValues::eta,
                                                           &HopValues::time,
                                                           &HopValues::scale,
                                                           &HopValues::edge,
                                                           &HopValues::center,
                                                           &HopValues::half_span,
                                                           &HopValues::depth,
                                                           &HopValues::frame_depth,
                                                           &HopValues::width,
                                                           &HopValues::height,
                                                           &HopValues::flash_length,
                                                           &HopValues::flash_depth,
                                                           &HopValues::flash_half_span};

std::array<Slot, 32> make_table() {
  std::array<Slot, 32> t{};
  for (std::size_t i = 0; i < t.size(); ++i) {
    t[i] = {package::hop_constants[i], i < value_fields.size() ? value_fields[i] : nullptr};
  }
  return t;
}
}  // namespace

const std::array<Slot, 32> table = make_table();

std::optional<HopValues> layer_values(const PortalLayer& layer, const PixelRect& window,
                                      double along, double scale) {
  const auto& view = layer.view;
  if (!view.anchor) return std::nullopt;
  if (view.tail.stage == domain::Stage::None && view.flash.stage == domain::Stage::None)
    return std::nullopt;

  HopValues v;
  v.tail_intensity = view.tail.intensity;
  v.tail_rise = view.tail.rise;
  v.tail_cancel = view.tail.cancel;
  v.tail_age = view.tail.age;
  v.flash_intensity = view.flash.intensity;
  v.flash_rise = view.flash.rise;
  v.flash_cancel = view.flash.cancel;
  v.flash_age = view.flash.age;
  v.tail_stage = stage_value(view.tail.stage);
  v.flash_stage = stage_value(view.flash.stage);
  v.incoming = layer.incoming ? 1.0 : 0.0;
  v.seed = layer.seed;
  if (view.motion) {
    v.offset = view.motion->offset;
    v.distance = view.motion->distance;
    v.speed = view.motion->speed;
    v.angle = view.motion->angle;
    v.eta = view.motion->eta.value_or(0.0);
  }
  v.time = layer.time;
  v.scale = scale;
  v.edge = static_cast<double>(static_cast<std::uint8_t>(layer.edge));

  // A half pixel goes up; an anchor outside the range points outside the window.
  const double c = anchor_fraction(layer) * along * scale;
  const double centre = c - std::floor(c) < 0.5 ? std::floor(c) : std::floor(c) + 1;
  const bool vertical = along_vertical(layer.edge);
  v.center = centre - static_cast<double>(vertical ? window.y : window.x);

  const auto& w = layer.window;
  v.half_span = w.span / 2 * scale;
  v.depth = w.depth * scale;
  v.frame_depth = static_cast<double>(vertical ? window.width : window.height);
  v.width = static_cast<double>(window.width);
  v.height = static_cast<double>(window.height);
  v.flash_length = (w.fade_in + w.hold + w.fade_out) / 1000;
  v.flash_depth = w.depth * layer.flash_frame.depth * scale;
  v.flash_half_span = w.span * layer.flash_frame.span / 2 * scale;
  return v;
}

HopBlock fill(const HopValues& values) {
  HopBlock block;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].constant.kind == package::HopConstantKind::empty) continue;
    block.slots[i] = static_cast<float>(values.*table[i].value);
  }
  return block;
}

}  // namespace hop_constants

namespace slots {

std::optional<LayerGeometry> layer_geometry(const PortalLayer& layer, double width, double height,
                                            double scale) {
  if (!layer.view.anchor) return std::nullopt;
  const bool vertical = along_vertical(layer.edge);
  const double across_extent = vertical ? width : height;
  const double along_extent = vertical ? height : width;
  const double depth = layer.window.depth;
  const double span = layer.window.span;
  const double flash_depth = layer.flash_frame.depth;
  const double flash_span = layer.flash_frame.span;
  const double pos = clamp01(anchor_fraction(layer)) * along_extent;

  // The window: the margins 100 along and 260 across are the largest growth of the scissor.
  const double half = std::max(100 + span / 2, span * flash_span / 2);
  const double across = std::min(std::max(260 + depth, depth * flash_depth), across_extent);
  const double a0 = std::max(pos - half, 0.0);
  const double a1 = std::min(pos + half, along_extent);
  const PixelRect window =
      to_px(place(layer.edge, a0, std::max(a1 - a0, 0.0), across, width, height), scale);

  const auto values = hop_constants::layer_values(layer, window, along_extent, scale);
  if (!values) return std::nullopt;

  // How far the motion stretches the painted area: e across the edge, l along it.
  double e = 0;
  double l = 0;
  if (const auto& motion = layer.view.motion) {
    const double speed = motion->speed / scale;
    const double v = speed * std::cos(motion->angle);
    const double u = speed * std::sin(motion->angle);
    double r = 0;
    double k = 0;
    if (layer.incoming) {
      r = v > 0 ? std::min(std::max(v / 22, 12 * std::min(v / 500, 1.0)), 100.0) : 0.0;
      k = 2;
    } else {
      const double distance = motion->distance / scale;
      r = std::min(std::min(std::max((v - 500) / 1700, 0.0), 1.0) * 100 + 0.7 * distance, 260.0);
      k = -2;
    }
    const double d = std::max({std::abs(u), 2 * v, 50.0});
    const double shift = (r + depth) * k * u / d;
    l = std::ceil(std::min(std::abs(std::max(shift, -100.0)), 100.0));
    e = std::ceil(std::min(std::max(r, 0.0), 260.0));
  }
  const bool flash = layer.view.flash.stage != domain::Stage::None;
  const double half2 = std::max(span / 2 + l, flash ? span * flash_span / 2 : 0.0);
  const double across2 =
      std::min(std::max(depth + e, flash ? depth * flash_depth : 0.0), across_extent);
  const double b0 = std::max(pos - half2, 0.0);
  const double b1 = std::min(pos + half2, along_extent);
  const PixelRect s =
      to_px(place(layer.edge, b0, std::max(b1 - b0, 0.0), across2, width, height), scale);

  const std::int64_t rx = s.x - window.x;
  const std::int64_t ry = s.y - window.y;
  const std::int64_t left = std::clamp<std::int64_t>(rx, 0, window.width);
  const std::int64_t top = std::clamp<std::int64_t>(ry, 0, window.height);
  const std::int64_t right = std::clamp<std::int64_t>(rx + s.width, 0, window.width);
  const std::int64_t bottom = std::clamp<std::int64_t>(ry + s.height, 0, window.height);
  return LayerGeometry{
      window, {left, top, right - left, bottom - top}, hop_constants::fill(*values)};
}

}  // namespace slots

namespace style_block {

double shader_value(std::string_view unit, double value, double scale) {
  if (unit == "%") return value / 100;
  if (unit == "ms") return value / 1000;
  if (unit == "pt" || unit == "pt/s") return value * scale;
  return value;
}

std::vector<StyleRow> build(const std::vector<std::string>& style_units,
                            const std::vector<double>& style,
                            const std::vector<domain::Colour>& colors, double scale) {
  std::vector<StyleRow> rows;
  rows.reserve(style_units.size() + colors.size());
  for (std::size_t i = 0; i < style_units.size(); ++i) {
    const double v = shader_value(style_units[i], i < style.size() ? style[i] : 0.0, scale);
    rows.push_back({static_cast<float>(v), 0, 0, 0});
  }
  for (const domain::Colour& c : colors) {
    rows.push_back({static_cast<float>(c[0] / 255.0), static_cast<float>(c[1] / 255.0),
                    static_cast<float>(c[2] / 255.0), 0});
  }
  return rows;
}

}  // namespace style_block

}  // namespace quillmere::renderer
