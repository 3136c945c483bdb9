#pragma once
// The product mark in the title bar, without the widgets: its colours per status chip and theme,
// the text's gradient and the shadow, the curtains' width and whether they move, the time their
// frame shows, the 80-byte constant block of the aurora program, and the program itself computed
// on the CPU (the reference the GPU's picture is compared with).

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "quillmere/configurator_kit/status_overview.hpp"

namespace quillmere::configurator_kit {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

struct WordmarkColors {
  Rgb glow, base, crown;
  bool operator==(const WordmarkColors&) const = default;
  static WordmarkColors for_chip(StatusChip chip, bool dark);
};

// The text's look for a theme and colours.
struct WordmarkStyle {
  Rgb text;                  // 242, 242, 247 dark; 28, 28, 31 light
  std::array<Rgb, 3> stops;  // at 0.2, 0.5 and 0.8 of the text's box, left to right
  Rgba shadow;               // base with alpha 77
  bool operator==(const WordmarkStyle&) const = default;
  static WordmarkStyle of(const WordmarkColors& colors, bool dark);
};

// Each channel (b − a) × t + a, a half rounded to even; alpha 255.
Rgb mix(Rgb a, Rgb b, double t);

// The aurora program's constant block (b0): five vectors of four floats.
struct CurtainBlock {
  std::array<float, 20> values{};
  float width() const { return values[0]; }
  float height() const { return values[1]; }
  static CurtainBlock make(std::uint32_t pixel_width, std::uint32_t pixel_height, double time,
                           int side, double scale, bool dark, const WordmarkColors& colors);
};

// The seeds of the left and the right curtain.
inline constexpr std::array<float, 2> curtain_seeds = {0.31f, 0.67f};

class WordmarkModel {
 public:
  static constexpr double width = 98;
  static constexpr double height = 34;
  static constexpr double frame_interval = 0.05;  // at most 20 frames a second
  static constexpr double still_time = 40;

  // Below 24 hides the curtains (0), else the value rounded (halves to even). Whether it changed.
  bool set_curtain_width(double value);
  double curtain_width() const { return curtain_width_; }
  // The left curtain's left edge (it reaches out left of the mark) and the right one's.
  double left_curtain_x() const { return -curtain_width_; }
  static constexpr double right_curtain_x() { return width; }

  // What the main window hands over on every refresh; whether the chip changed (restyle).
  bool set(StatusChip chip, bool sharing, bool animations, bool window_visible);
  StatusChip chip() const { return chip_; }

  bool moving() const { return sharing_ && animations_ && window_visible_ && curtain_width_ > 0; }
  // The frame time: (elapsed mod 3600) + 1000 while moving, else 40.
  double frame_time(double elapsed_seconds) const;
  // The per-frame callback at `elapsed` seconds: whether to draw (at most every 0.05 s).
  bool frame_due(double elapsed_seconds);

 private:
  StatusChip chip_ = StatusChip::Pending;
  bool sharing_ = false;
  bool animations_ = true;
  bool window_visible_ = true;
  double curtain_width_ = 0;
  double last_frame_ = -std::numeric_limits<double>::infinity();
};

// The aurora program at one pixel centre (x, y in target pixels), premultiplied, each channel
// 0..1.
std::array<float, 4> aurora_pixel(const CurtainBlock& block, float x, float y);
// A whole target, rows from the top, 4 bytes per pixel (premultiplied red, green, blue, alpha).
std::vector<std::uint8_t> aurora_image(const CurtainBlock& block);

}  // namespace quillmere::configurator_kit
