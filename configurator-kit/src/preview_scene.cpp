// The Portal preview's simulation of a pointer crossing between two Screens, frame by frame.

#include "quillmere/configurator_kit/preview_scene.hpp"

#include <algorithm>
#include <cmath>

#include "quillmere/package/declaration.hpp"

namespace quillmere::configurator_kit {

namespace {

// A window duration in seconds; a negative one (or one that is not a number) lasts no time.
double seconds(double ms) { return ms > 0 ? ms / 1000 : 0.0; }

// The preview's curves are the Portal's, numbered alike.
static_assert(static_cast<int>(PreviewCurve::Linear) == static_cast<int>(domain::Curve::Linear) &&
              static_cast<int>(PreviewCurve::EaseIn) == static_cast<int>(domain::Curve::EaseIn) &&
              static_cast<int>(PreviewCurve::EaseOut) == static_cast<int>(domain::Curve::EaseOut) &&
              static_cast<int>(PreviewCurve::Smooth) == static_cast<int>(domain::Curve::Smooth));

// A window without curves eases as the built-in window does.
const PreviewCurves& curves_of(const PreviewWindow& w) {
  return w.curves ? *w.curves : *PreviewWindows::default_window()->curves;
}

}  // namespace

double PreviewCurveEasing::ease(PreviewCurve curve, double x) {
  x = std::clamp(x, 0.0, 1.0);
  if (std::isnan(x)) x = 0;
  switch (curve) {
    case PreviewCurve::Linear:
      return x;
    case PreviewCurve::EaseIn:
      return x * x;
    case PreviewCurve::EaseOut:
      return 1 - (1 - x) * (1 - x);
    case PreviewCurve::Smooth:
      break;
  }
  return x * x * (3 - 2 * x);
}

const std::shared_ptr<const PreviewWindow>& PreviewWindows::default_window() {
  // The values a Portal that declares no window plays with, as the package reader gives them.
  static const std::shared_ptr<const PreviewWindow> window = [] {
    const package::Declaration undeclared;
    const domain::Window builtin = undeclared.effective_window();
    const auto flash = undeclared.effective_flash_frame();
    PreviewWindow w;
    PreviewCurves curves;
    w.depth = builtin.depth;
    w.span = builtin.span;
#define QUILLMERE_BUILTIN_PHASE(field, key) \
  w.field = builtin.field;                  \
  curves.field = static_cast<PreviewCurve>(builtin.curves.field);
    QUILLMERE_WINDOW_PHASES(QUILLMERE_BUILTIN_PHASE)
#undef QUILLMERE_BUILTIN_PHASE
    w.curves = curves;
    w.flash_depth = flash.depth;
    w.flash_span = flash.span;
    return std::make_shared<const PreviewWindow>(w);
  }();
  return window;
}

std::shared_ptr<const PreviewWindow> PreviewWindows::of(const PortalPreviewProgram* program) {
  if (!program || !program->window) return default_window();
  return std::make_shared<const PreviewWindow>(*program->window);
}

renderer::HopBlock HopBlock::pack(const HopValues& v) {
  renderer::HopValues r;
  r.tail_intensity = v.tail.intensity;
  r.tail_rise = v.tail.rise;
  r.tail_cancel = v.tail.cancel;
  r.tail_age = v.tail.age;
  r.flash_intensity = v.flash.intensity;
  r.flash_rise = v.flash.rise;
  r.flash_cancel = v.flash.cancel;
  r.flash_age = v.flash.age;
  r.tail_stage = static_cast<double>(v.tail.stage);
  r.flash_stage = static_cast<double>(v.flash.stage);
  r.incoming = v.incoming ? 1 : 0;
  r.seed = v.seed;
  r.offset = v.offset;
  r.distance = v.distance;
  r.speed = v.speed;
  r.angle = v.angle;
  r.eta = v.eta;
  r.time = v.time;
  r.scale = v.scale;
  r.edge = static_cast<double>(v.edge);
  r.center = v.center;
  r.half_span = v.half_span;
  r.depth = v.depth;
  r.frame_depth = v.frame_depth;
  r.width = v.width;
  r.height = v.height;
  r.flash_length = v.flash_length;
  r.flash_depth = v.flash_depth;
  r.flash_half_span = v.flash_half_span;
  return renderer::hop_constants::fill(r);
}

double StyleBlock::shader_value(const Text& unit, double value, double scale) {
  return renderer::style_block::shader_value(unit ? std::string_view(*unit) : std::string_view(),
                                             value, scale);
}

std::vector<float> StyleBlock::rows(std::span<const PortalSlider> sliders,
                                    const SharedMap<double>& values,
                                    const std::vector<Colour>& colours, double scale) {
  std::vector<std::string> units;
  std::vector<double> style;
  for (const PortalSlider& s : sliders) {
    units.push_back(s.unit.value_or(std::string()));
    const double* v = s.key ? values.find(*s.key) : nullptr;
    style.push_back(v ? *v : s.default_value);
  }
  std::vector<domain::Colour> colors;
  for (const Colour& c : colours) {
    domain::Colour rgb{};
    for (std::size_t i = 0; i < rgb.size() && i < c.size(); ++i) rgb[i] = c[i];
    colors.push_back(rgb);
  }
  std::vector<float> out;
  for (const renderer::StyleRow& row : renderer::style_block::build(units, style, colors, scale))
    out.insert(out.end(), row.begin(), row.end());
  if (out.empty()) out.assign(4, 0.0f);
  return out;
}

PathBounds PreviewPath::bounds(bool right, double w) {
  const double a = std::max(24.0, 0.15 * w);
  if (right) return {w + a, std::max(w + a, 2 * w - 38), 17.5, 102};
  return {10, std::max(10.0, w - std::max(38.0, a)), 17.5, 102};
}

PreviewPath PreviewPath::card(double w) { return {{0.25 * w, 52.5}, {1.5 * w, 93}, w, 1}; }

double PreviewStage::unit(std::uint64_t seed, std::uint64_t index) {
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ull * (index + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z = z ^ (z >> 31);
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

StagePoint PreviewStage::point(std::int32_t i, std::uint64_t seed, double w) {
  const PathBounds b = PreviewPath::bounds(i % 2 != 0, w);
  const auto k = static_cast<std::uint64_t>(static_cast<std::int64_t>(i));
  return {b.min_x + (b.max_x - b.min_x) * unit(seed, 2 * k),
          b.min_y + (b.max_y - b.min_y) * unit(seed, 2 * k + 1)};
}

PreviewPath PreviewStage::path(std::int32_t i, std::uint64_t seed, double w) {
  const auto k = static_cast<std::uint64_t>(static_cast<std::int64_t>(i));
  // i + 1 wraps like the run number itself would.
  const auto next = static_cast<std::int32_t>(static_cast<std::uint32_t>(i) + 1u);
  return {point(i, seed, w), point(next, seed, w), w, 0.6 + 1.2 * unit(seed, k + (1ull << 63))};
}

double PreviewScene::move_duration(double length) {
  return std::min(1.6, std::max(0.7, length / 500 + 0.45));
}

double PreviewScene::eased(double x) {
  const double s = std::isnan(x) ? 0.0 : std::clamp(x, 0.0, 1.0);
  return s * s * (3 - 2 * s);
}

double PreviewScene::uneased(double y) {
  if (!(y > 0)) return 0;
  if (y >= 1) return 1;
  double lo = 0, hi = 1;
  for (int n = 0; n < 40; ++n) {
    const double mid = (lo + hi) * 0.5;
    if (y > eased(mid))
      lo = mid;
    else
      hi = mid;
  }
  return (lo + hi) * 0.5;
}

std::optional<double> PreviewScene::approach_start_for(double a, double b, double c, double d) {
  if (!(1.5 * b / c > 125)) return std::nullopt;
  const auto F = [&](double s) {
    return (6 * b * s * (1 - s) / c - 125) * 0.15 - (a - eased(s) * b);
  };
  const double h = (1 - std::sqrt(1 - 250 * c / (3 * b))) * 0.5;
  double lo = std::max(uneased(eased(h) + 15 / b), uneased((a - 65) / b));
  const double g = 0.15 / c;
  double hi = std::min({std::sqrt(g * g + 0.25) + (0.5 - g), 1 - h, d / c});
  if (!(hi > lo) || !(F(hi) > 0)) return std::nullopt;
  for (int n = 0; n < 32; ++n) {
    const double mid = (lo + hi) * 0.5;
    if (F(mid) > 0)
      hi = mid;
    else
      lo = mid;
  }
  return c * hi;
}

PreviewScene::PreviewScene(std::shared_ptr<const PreviewWindow> window, PreviewPath path)
    : window_(window ? std::move(window) : PreviewWindows::default_window()), path_(path) {
  const PreviewWindow& w = *window_;
  const double dx = path_.to.x - path_.from.x;
  const double dy = path_.to.y - path_.from.y;
  duration_ = move_duration(std::sqrt(dx * dx + dy * dy)) / path_.pace;
  const double h = dx == 0 ? 1.0 : std::clamp((path_.edge_x - path_.from.x) / dx, 0.0, 1.0);
  cross_time_ = uneased(h) * duration_;
  cross_y_ = path_.from.y + dy * h;
  approach_start_ = approach_start_for(std::abs(path_.edge_x - path_.from.x), std::abs(dx),
                                       duration_, cross_time_);
  const double sigma = dx > 0 ? 1.0 : -1.0;
  const double l =
      dx == 0 ? 1.0 : std::clamp((w.depth * sigma + path_.edge_x - path_.from.x) / dx, 0.0, 1.0);
  depth_time_ = std::max(cross_time_, uneased(l) * duration_);
  length_ =
      std::max({duration_, cross_time_ + seconds(w.fade_in) + seconds(w.hold) + seconds(w.fade_out),
                approach_start_ ? cross_time_ + seconds(w.approach_fade_out) : cross_time_,
                depth_time_ + seconds(w.recede_fade)});
}

PathPoint PreviewScene::position(double t) const {
  double s = t / duration_;
  s = std::isnan(s) ? 0.0 : std::clamp(s, 0.0, 1.0);
  const double e = eased(s);
  const double v = 6 * s * (1 - s) / duration_;
  const double dx = path_.to.x - path_.from.x;
  const double dy = path_.to.y - path_.from.y;
  return {path_.from.x + dx * e, path_.from.y + dy * e, dx * v, dy * v};
}

double PreviewScene::thumbnail_time() const {
  const PreviewWindow& w = *window_;
  return cross_time_ + seconds(w.fade_in) + seconds(w.hold) + 0.25 * seconds(w.fade_out);
}

ScenePart PreviewScene::tail(bool incoming, double t) const {
  const PreviewWindow& w = *window_;
  const PreviewCurves& curves = curves_of(w);
  constexpr double min_rise = 1.0 / 60;
  if (incoming) {
    const double ri = seconds(w.recede_fade_in);
    const double s =
        ri > 0 ? std::max(approach_start_.value_or(cross_time_), cross_time_ - ri) : cross_time_;
    if (t < s) return {};
    if (t < cross_time_) {
      const double e = PreviewCurveEasing::ease(curves.recede_fade_in,
                                                (t - s) / std::max(min_rise, cross_time_ - s));
      return {e, e, 0, t - s, PartStage::Appearing};
    }
    if (t < depth_time_) return {1, 1, 0, t - s, PartStage::Full};
    const double rf = seconds(w.recede_fade);
    const double e =
        PreviewCurveEasing::ease(curves.recede_fade, rf > 0 ? (t - depth_time_) / rf : 1);
    return {1 - e, 1, 0, t - s, t < depth_time_ + rf ? PartStage::Fading : PartStage::None};
  }
  if (!approach_start_ || t < *approach_start_) return {};
  const double start = *approach_start_;
  const double fin = std::min(seconds(w.approach_fade_in), std::max(min_rise, cross_time_ - start));
  if (t < cross_time_) {
    const double x = fin > 0 ? std::min(1.0, (t - start) / fin) : 1.0;
    const double e = PreviewCurveEasing::ease(curves.approach_fade_in, x);
    return {e, e, 0, t - start, x < 1 ? PartStage::Appearing : PartStage::Full};
  }
  const double x = fin > 0 ? std::min(1.0, (cross_time_ - start) / fin) : 1.0;
  const double e1 = PreviewCurveEasing::ease(curves.approach_fade_in, x);
  const double afo = seconds(w.approach_fade_out);
  const double e2 =
      PreviewCurveEasing::ease(curves.approach_fade_out, afo > 0 ? (t - cross_time_) / afo : 1);
  return {(1 - e2) * e1, e1, 0, t - start,
          t < cross_time_ + afo ? PartStage::Fading : PartStage::None};
}

ScenePart PreviewScene::flash(double t) const {
  const PreviewWindow& w = *window_;
  const PreviewCurves& curves = curves_of(w);
  const double d = t - cross_time_;
  const double fi = seconds(w.fade_in), ho = seconds(w.hold), fo = seconds(w.fade_out);
  if (!(d >= 0)) return {};
  if (d < fi) {
    const double e = PreviewCurveEasing::ease(curves.fade_in, d / fi);
    return {e, e, 0, d, PartStage::Appearing};
  }
  if (d < fi + ho) return {1, 1, 0, d, PartStage::Full};
  if (t < cross_time_ + fi + ho + fo) {
    const double e = PreviewCurveEasing::ease(curves.fade_out, (d - fi - ho) / fo);
    return {1 - e, 1, 0, d, PartStage::Fading};
  }
  return {0, 1, 0, d, PartStage::None};
}

PointerSpot PreviewScene::pointer(double t) const {
  const PathPoint p = position(t);
  const bool arrived = t >= duration_;
  if (p.x < path_.edge_x) return {p.x, p.y, 0, arrived};
  return {p.x - path_.edge_x, p.y, 1, arrived};
}

SceneMotion PreviewScene::motion(bool incoming, double t) const {
  const bool before = !incoming || t < cross_time_;
  double reference = depth_time_;
  if (before) {
    if (!approach_start_ || t < *approach_start_) return {};
    reference = cross_time_;
  }
  const double e = std::min(t, reference);
  const PathPoint p = position(e);
  SceneMotion m;
  m.speed = std::sqrt(p.velocity_x * p.velocity_x + p.velocity_y * p.velocity_y);
  m.angle = m.speed > 0 ? std::atan2(p.velocity_y, std::abs(p.velocity_x)) : 0.0;
  m.offset = p.y - cross_y_;
  m.distance = before && incoming ? 0.0 : std::abs(p.x - path_.edge_x);
  m.eta = before ? std::max(0.0, cross_time_ - e) : 0.0;
  return m;
}

std::optional<HopValues> PreviewScene::values(std::int32_t index, double t, double seed,
                                              double scale, std::int32_t width,
                                              std::int32_t height) const {
  const PreviewWindow& w = *window_;
  const bool incoming = outgoing() != (index == 1);
  HopValues v;
  v.tail = tail(incoming, t);
  v.flash = flash(t);
  if (v.tail.stage == PartStage::None && v.flash.stage == PartStage::None) return std::nullopt;
  const SceneMotion m = motion(incoming, t);
  v.incoming = incoming;
  v.seed = seed;
  v.offset = m.offset * scale;
  v.distance = m.distance * scale;
  v.speed = m.speed * scale;
  v.angle = m.angle;
  v.eta = m.eta;
  v.time = t - approach_start_.value_or(cross_time_);
  v.scale = scale;
  v.edge = index == 0 ? PreviewEdge::Right : PreviewEdge::Left;
  v.center = std::round(scale * cross_y_);
  v.half_span = w.span * 0.5 * scale;
  v.depth = w.depth * scale;
  v.frame_depth = width;
  v.width = width;
  v.height = height;
  v.flash_length = (w.fade_in + w.hold + w.fade_out) / 1000;
  v.flash_depth = w.depth * w.flash_depth * scale;
  v.flash_half_span = w.span * w.flash_span * 0.5 * scale;
  return v;
}

std::optional<PreviewDraw> PreviewScene::draw(std::int32_t index, double t, double seed,
                                              double scale, std::int32_t width,
                                              std::int32_t height) const {
  const auto v = values(index, t, seed, scale, width, height);
  if (!v) return std::nullopt;
  const PreviewWindow& w = *window_;
  const bool incoming = v->incoming;
  const SceneMotion m = motion(incoming, t);
  const double toward = std::cos(m.angle) * m.speed;
  const double along = std::sin(m.angle) * m.speed;
  double extra = 0;
  if (incoming) {
    if (toward > 0)
      extra = std::min(100.0, std::max(toward * 100 / 2200, 12 * std::min(1.0, toward / 500)));
  } else {
    extra = std::min(260.0, 100 * std::clamp((toward - 500) / 1700, 0.0, 1.0) + 0.7 * m.distance);
  }
  const double sigma = incoming ? 1.0 : -1.0;
  const double skew = std::clamp(
      2 * sigma * along / std::max(50.0, std::max(std::abs(along), 2 * toward)) * (w.depth + extra),
      -100.0, 100.0);
  const bool flashing = v->flash.stage != PartStage::None;
  const double half =
      std::max(std::ceil(std::abs(skew)) + w.span / 2, flashing ? w.flash_span * w.span / 2 : 0.0);
  const double top = std::max(0.0, cross_y_ - half);
  const double bottom = std::min(height / scale, cross_y_ + half);
  const double across =
      std::min(std::max(std::ceil(extra) + w.depth, flashing ? w.flash_depth * w.depth : 0.0),
               width / scale);
  const double left = index == 0 ? width / scale - across : 0.0;
  const std::int32_t x = std::clamp(renderer::saturate_i32(std::floor(left * scale)), 0, width);
  const std::int32_t y = std::clamp(renderer::saturate_i32(std::floor(top * scale)), 0, height);
  const std::int32_t r =
      std::clamp(renderer::saturate_i32(std::ceil((left + across) * scale)), 0, width);
  const std::int32_t b = std::clamp(renderer::saturate_i32(std::ceil(bottom * scale)), 0, height);
  return PreviewDraw{HopBlock::pack(*v), x, y, r - x, b - y};
}

PreviewPath PreviewTimeline::path_of(std::int32_t run, double w) const {
  return staged_ ? PreviewStage::path(run, seed_, w) : PreviewPath::card(w);
}

std::pair<PreviewScene, double> PreviewTimeline::advance(
    double now, std::shared_ptr<const PreviewWindow> window, double w) {
  PreviewScene scene(window, path_of(run_, w));
  if (now - start_ > 60) start_ = now;
  while (now - start_ >= scene.length()) {
    start_ += scene.length();
    run_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(run_) + 1u);
    scene = PreviewScene(window, path_of(run_, w));
  }
  return {std::move(scene), std::max(0.0, now - start_)};
}

}  // namespace quillmere::configurator_kit
