#pragma once
// Where one Portal layer goes on one display and what its program reads: the window rectangle,
// the scissor rectangle the program may paint inside it, and the two constant blocks every Portal
// program reads (`u_hop` at b0 and `u_style` at b1). The Configurator's preview fills the blocks
// by the same rules, so a program looks the same in both.
//
// Sizes of the layer's window are device-independent pixels (px / scale); the rectangles and
// the blocks are physical pixels.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/package/program_interface.hpp"
#include "quillmere/protocol/portal_messages.hpp"

namespace quillmere::renderer {

using protocol::portal_messages::PortalEdge;
using protocol::portal_messages::PortalLayer;

// A rectangle in physical pixels.
struct PixelRect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const PixelRect&) const = default;
};

// The `u_hop` block: 32 floats, slot i at byte offset 4 i (register i / 4, component i mod 4).
struct HopBlock {
  std::array<float, 32> slots{};
  bool operator==(const HopBlock&) const = default;
  // The 128 bytes as the constant buffer holds them (little-endian floats).
  std::array<std::uint8_t, 128> bytes() const;
};

// One row of the `u_style` block.
using StyleRow = std::array<float, 4>;

// The 29 values a layer gives its program, in 64-bit floating point, in slot order.
struct HopValues {
  double tail_intensity = 0, tail_rise = 0, tail_cancel = 0, tail_age = 0;
  double flash_intensity = 0, flash_rise = 0, flash_cancel = 0, flash_age = 0;
  double tail_stage = 0, flash_stage = 0, incoming = 0, seed = 0;
  double offset = 0, distance = 0, speed = 0, angle = 0;
  double eta = 0, time = 0, scale = 0, edge = 0;
  double center = 0, half_span = 0, depth = 0, frame_depth = 0;
  double width = 0, height = 0, flash_length = 0, flash_depth = 0;
  double flash_half_span = 0;
  bool operator==(const HopValues&) const = default;
};

struct LayerGeometry {
  PixelRect window;   // from the display's top-left corner; width and height at least 1
  PixelRect scissor;  // inside the window; width or height may be 0
  HopBlock hop;
  bool operator==(const LayerGeometry&) const = default;
};

// Truncates toward zero and saturates at the limits; NaN gives 0.
std::int64_t saturate_i64(double v);
std::int32_t saturate_i32(double v);

namespace hop_constants {

// A slot of the block: its place in the program interface and where its value comes from (null
// for an empty slot).
struct Slot {
  package::HopConstant constant;
  double HopValues::*value;
};
// The 32 slots in order.
extern const std::array<Slot, 32> table;

// The values of a layer whose window was placed at `window` (px, from the display's corner) on a
// display whose extent along the layer's edge is `along` DIPs; none when the layer has no anchor
// or neither its tail nor its flash is on stage (such a layer is not drawn).
std::optional<HopValues> layer_values(const PortalLayer& layer, const PixelRect& window,
                                      double along, double scale);

// Each slot as the float nearest its value; empty slots 0.
HopBlock fill(const HopValues& values);

}  // namespace hop_constants

namespace slots {

// The geometry of the layer on a display of `width` x `height` DIPs at `scale`; none when the
// layer has no values (above).
std::optional<LayerGeometry> layer_geometry(const PortalLayer& layer, double width, double height,
                                            double scale);

}  // namespace slots

namespace style_block {

// A slider's value as its program reads it: "%" / 100, "ms" / 1000, "pt" and "pt/s" x scale, any
// other unit as it is.
double shader_value(std::string_view unit, double value, double scale);

// One row (v, 0, 0, 0) per style unit, v converted by its unit ("%" / 100, "ms" / 1000, "pt" and
// "pt/s" x scale, any other unit as it is; a missing value 0), then one row (r, g, b, 0) / 255 per
// colour.
std::vector<StyleRow> build(const std::vector<std::string>& style_units,
                            const std::vector<double>& style,
                            const std::vector<domain::Colour>& colors, double scale);

}  // namespace style_block

}  // namespace quillmere::renderer
