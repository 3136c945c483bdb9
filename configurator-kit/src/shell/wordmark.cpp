// The title bar's wordmark: its colours, gradient and curtains, and the aurora program on the CPU.

#include "quillmere/configurator_kit/wordmark.hpp"

#include <algorithm>
#include <cmath>

namespace quillmere::configurator_kit {

WordmarkColors WordmarkColors::for_chip(StatusChip chip, bool dark) {
  switch (chip) {
    case StatusChip::Unavailable:
    case StatusChip::CouldNotStart:
      return dark ? WordmarkColors{{255, 215, 205}, {255, 60, 50}, {190, 40, 160}}
                  : WordmarkColors{{235, 25, 45}, {215, 20, 110}, {125, 30, 185}};
    case StatusChip::Paused:
    case StatusChip::InputUnavailable:
    case StatusChip::ControlOnly:
      return dark ? WordmarkColors{{255, 235, 200}, {255, 150, 40}, {220, 30, 120}}
                  : WordmarkColors{{255, 95, 60}, {245, 55, 140}, {150, 50, 215}};
    case StatusChip::Sharing:
      return dark ? WordmarkColors{{200, 255, 225}, {40, 255, 130}, {170, 60, 255}}
                  : WordmarkColors{{235, 25, 150}, {145, 45, 240}, {30, 115, 255}};
    default:
      return dark ? WordmarkColors{{215, 240, 255}, {50, 200, 255}, {110, 80, 255}}
                  : WordmarkColors{{0, 125, 255}, {0, 185, 215}, {105, 70, 245}};
  }
}

Rgb mix(Rgb a, Rgb b, double t) {
  auto one = [t](std::uint8_t x, std::uint8_t y) {
    const double v = std::nearbyint((static_cast<double>(y) - x) * t + x);
    return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
  };
  return {one(a.r, b.r), one(a.g, b.g), one(a.b, b.b)};
}

WordmarkStyle WordmarkStyle::of(const WordmarkColors& colors, bool dark) {
  const Rgb text = dark ? Rgb{242, 242, 247} : Rgb{28, 28, 31};
  const Rgb accent = mix(colors.base, colors.crown, 0.35);
  return {text,
          {text, mix(text, accent, 0.45), text},
          Rgba{colors.base.r, colors.base.g, colors.base.b, 77}};
}

CurtainBlock CurtainBlock::make(std::uint32_t pixel_width, std::uint32_t pixel_height, double time,
                                int side, double scale, bool dark, const WordmarkColors& c) {
  CurtainBlock b;
  auto& v = b.values;
  v[0] = static_cast<float>(pixel_width);
  v[1] = static_cast<float>(pixel_height);
  v[2] = static_cast<float>(time);
  v[3] = curtain_seeds[side == 0 ? 0 : 1];
  v[4] = static_cast<float>(scale);
  v[5] = static_cast<float>(side == 0 ? 0 : 1);
  v[6] = dark ? 1.0f : 0.0f;
  v[7] = 0;
  const Rgb colours[3] = {c.glow, c.base, c.crown};
  for (int i = 0; i < 3; ++i) {
    v[8 + 4 * i] = colours[i].r / 255.0f;
    v[9 + 4 * i] = colours[i].g / 255.0f;
    v[10 + 4 * i] = colours[i].b / 255.0f;
    v[11 + 4 * i] = 0;
  }
  return b;
}

bool WordmarkModel::set_curtain_width(double value) {
  const double w = value < 24 ? 0 : std::nearbyint(value);
  if (w == curtain_width_) return false;
  curtain_width_ = w;
  return true;
}

bool WordmarkModel::set(StatusChip chip, bool sharing, bool animations, bool window_visible) {
  const bool changed = chip != chip_;
  chip_ = chip;
  sharing_ = sharing;
  animations_ = animations;
  window_visible_ = window_visible;
  return changed;
}

double WordmarkModel::frame_time(double elapsed) const {
  return moving() ? std::fmod(elapsed, 3600.0) + 1000.0 : still_time;
}

bool WordmarkModel::frame_due(double elapsed) {
  if (elapsed - last_frame_ < frame_interval) return false;
  last_frame_ = elapsed;
  return true;
}

// ---- the aurora program, as the GPU runs it (32-bit floats throughout)

namespace {

struct V2 {
  float x, y;
};
struct V3 {
  float x, y, z;
};

float frac(float x) { return x - std::floor(x); }
float sat(float x) { return std::clamp(x, 0.0f, 1.0f); }
float smooth(float x) { return x * x * (3.0f - 2.0f * x); }
float mixf(float a, float b, float t) { return a + t * (b - a); }
V3 mix3(V3 a, V3 b, float t) { return {mixf(a.x, b.x, t), mixf(a.y, b.y, t), mixf(a.z, b.z, t)}; }

float hash(V2 q) {
  q = {frac(q.x * 123.34f), frac(q.y * 456.21f)};
  const float d = q.x * (q.x + 45.32f) + q.y * (q.y + 45.32f);
  q = {q.x + d, q.y + d};
  return frac(q.x * q.y);
}

float noise(V2 p) {
  const V2 i{std::floor(p.x), std::floor(p.y)};
  const V2 f{frac(p.x), frac(p.y)};
  const V2 s{smooth(f.x), smooth(f.y)};
  const float a = mixf(hash(i), hash({i.x + 1, i.y}), s.x);
  const float b = mixf(hash({i.x, i.y + 1}), hash({i.x + 1, i.y + 1}), s.x);
  return mixf(a, b, s.y);
}

float fbm(V2 p) {
  float sum = 0;
  float weight = 0.5f;
  for (int n = 0; n < 4; ++n) {
    sum += weight * noise(p);
    weight *= 0.5f;
    p = {p.x * 2.03f + 17.1f, p.y * 2.03f + 9.2f};
  }
  return sum;
}

}  // namespace

std::array<float, 4> aurora_pixel(const CurtainBlock& block, float x, float y) {
  const auto& v = block.values;
  const float W = v[0], H = v[1], T = v[2], S = v[3];
  const float k = v[4], side = v[5], dark = v[6];
  const V3 g{v[8], v[9], v[10]}, b{v[12], v[13], v[14]}, c{v[16], v[17], v[18]};
  const V3 white{1, 1, 1};

  const float w = W / k, h = H / k, px = x / k, py = y / k;
  const float vy = 2.0f * py / h - 1.0f;
  const float d = side > 0.5f ? px : w - px;
  const float u = (d - 4.0f) / (1.3f * (w - 4.0f));

  const float s7 = frac(7.13f * S);
  const float F1 = fbm({4.5f * vy - 1.5f * T + 97.0f * s7, 1.5f * u - 2.0f * T + 97.0f * S});
  const float A = 0.35f + 2.2f * F1 * F1;
  const float F2 = fbm({97.0f * S + 0.9f * vy + 0.7f * T, 97.0f * s7 + 0.4f * T});
  const float L = 1.125f * (0.45f + 0.9f * F2);
  const float s = std::max(u, 0.0f) / L;

  float I = A * std::exp(-2.2f * s) * (1.0f - smooth(sat((s - 0.7f) / 0.3f)));
  if (u < 0) I *= std::exp(d - 4.0f);
  const float G = 0.3f * std::exp(-std::fabs(d - 4.0f) / 6.0f) +
                  std::exp(-((d - 5.7f) / 2.0f) * ((d - 5.7f) / 2.0f));
  const float M = (1.0f - smooth(sat((std::fabs(vy) - 0.55f) / 0.45f))) *
                  smooth(sat((w - d) / (0.35f * (w - 4.0f)))) * smooth(sat(d / 4.0f));
  const float t2 = smooth(sat((s - 0.15f) / 0.75f));
  const float t3 = smooth(sat(2.0f * (s - 0.25f)));
  const float t4 = smooth(sat(s / 0.3f));
  const float share = G / (I + G + 0.001f);

  V3 colour;
  float alpha;
  if (dark > 0.5f) {
    colour = mix3(mix3(mix3(b, white, 0.25f), c, t2), mix3(g, white, 0.35f), share);
    alpha = sat(1.25f * M * (0.8f * I + 0.6f * G));
  } else {
    colour = mix3(mix3(mix3(g, b, t4), c, t3), g, 0.7f * share);
    alpha = sat(1.25f * M * (I + 0.5f * G));
  }
  return {alpha * colour.x, alpha * colour.y, alpha * colour.z, alpha};
}

std::vector<std::uint8_t> aurora_image(const CurtainBlock& block) {
  const auto width = static_cast<std::uint32_t>(block.width());
  const auto height = static_cast<std::uint32_t>(block.height());
  std::vector<std::uint8_t> out(std::size_t{4} * width * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto p =
          aurora_pixel(block, static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f);
      for (int i = 0; i < 4; ++i) {
        out[(std::size_t{y} * width + x) * 4 + i] =
            static_cast<std::uint8_t>(std::nearbyint(std::clamp(p[i], 0.0f, 1.0f) * 255.0f));
      }
    }
  }
  return out;
}

}  // namespace quillmere::configurator_kit
