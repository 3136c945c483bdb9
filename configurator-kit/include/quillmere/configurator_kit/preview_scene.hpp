#pragma once
// The Portal preview's simulation: a pointer glides across the edge between two preview Screens,
// and each moment of that glide becomes the two constant blocks a Portal program reads (the
// renderer's own block layout, so a program draws the same here as at a real crossing) and the
// pixel rectangle it may paint. Pure computation on doubles; the preview view calls it per frame.
//
// Stage units: a preview Screen is 150 units high; x runs across both Screens without a gap, the
// right Screen starting at the edge. Window durations are milliseconds, scene times seconds.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quillmere/configurator_kit/portal_records.hpp"
#include "quillmere/renderer/layer_geometry.hpp"

namespace quillmere::configurator_kit {

struct PreviewCurveEasing {
  // x clamped to [0, 1], then x, x², 1 − (1 − x)² or x²(3 − 2x).
  static double ease(PreviewCurve curve, double x);
};

struct PreviewWindows {
  // The window drawn when a subject brings none (depth 50, span 120, ...).
  static const std::shared_ptr<const PreviewWindow>& default_window();
  // The window in force for a program: its own (with the default curves when it names none),
  // else the default.
  static std::shared_ptr<const PreviewWindow> of(const PortalPreviewProgram* program);
};

enum class PartStage : std::int32_t {
  None = 0,
  Appearing = 1,
  Full = 2,
  Fading = 3,
  Canceling = 4
};
enum class PreviewEdge : std::int32_t { Left = 0, Right = 1 };

// One animated part of a Portal: its tail or its flash.
struct ScenePart {
  double intensity = 0;
  double rise = 0;
  double cancel = 0;  // the preview never cancels
  double age = 0;
  PartStage stage = PartStage::None;
  bool operator==(const ScenePart&) const = default;
};

// Everything the Hop block of one Screen holds, before packing. Lengths are target pixels.
struct HopValues {
  ScenePart tail;
  ScenePart flash;
  bool incoming = false;
  double seed = 0, offset = 0, distance = 0, speed = 0, angle = 0, eta = 0, time = 0, scale = 0;
  PreviewEdge edge = PreviewEdge::Left;
  double center = 0, half_span = 0, depth = 0, frame_depth = 0, width = 0, height = 0;
  double flash_length = 0, flash_depth = 0, flash_half_span = 0;
  bool operator==(const HopValues&) const = default;
};

struct HopBlock {
  // The renderer's block: slots 0 to 28 in the program interface's order, 29 to 31 zero.
  static renderer::HopBlock pack(const HopValues& values);
};

struct StyleBlock {
  // "%" ÷ 100, "ms" ÷ 1000, "pt" and "pt/s" × scale, any other unit unchanged.
  static double shader_value(const Text& unit, double value, double scale);
  // One row per slider (its value, else its default, converted by its unit), then one per colour
  // (a missing component 0), 4 floats a row; one row of zeros when there would be none.
  static std::vector<float> rows(std::span<const PortalSlider> sliders,
                                 const SharedMap<double>& values,
                                 const std::vector<Colour>& colours, double scale);
};

struct PathBounds {
  double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  bool operator==(const PathBounds&) const = default;
};

struct StagePoint {
  double x = 0, y = 0;
  bool operator==(const StagePoint&) const = default;
};

struct PreviewPath {
  StagePoint from;
  StagePoint to;
  double edge_x = 0;  // the width of one Screen
  double pace = 1;    // the glide takes move_duration / pace
  bool operator==(const PreviewPath&) const = default;

  static PathBounds bounds(bool right, double w);
  // From a quarter into the left Screen to the middle of the right one.
  static PreviewPath card(double w);
};

struct PathPoint {
  double x = 0, y = 0, velocity_x = 0, velocity_y = 0;
};

struct PointerSpot {
  double x = 0, y = 0;  // from the top-left corner of its Screen
  std::int32_t screen = 0;
  bool arrived = false;
};

struct SceneMotion {
  double offset = 0, distance = 0, speed = 0, angle = 0, eta = 0;
  bool operator==(const SceneMotion&) const = default;
};

// The constants and the rectangle of one Screen's Portal at one moment.
struct PreviewDraw {
  renderer::HopBlock hop;
  std::int32_t x = 0, y = 0, w = 0, h = 0;
  renderer::PixelRect rect() const { return {x, y, w, h}; }
};

struct PreviewStage {
  // SplitMix64's finaliser of seed + golden·(index + 1), top 53 bits as a fraction in [0, 1).
  static double unit(std::uint64_t seed, std::uint64_t index);
  // Even points on the left Screen, odd on the right.
  static StagePoint point(std::int32_t i, std::uint64_t seed, double w);
  static PreviewPath path(std::int32_t i, std::uint64_t seed, double w);
};

class PreviewScene {
 public:
  PreviewScene(std::shared_ptr<const PreviewWindow> window, PreviewPath path);

  static double move_duration(double length);
  static double eased(double x);
  static double uneased(double y);
  static std::optional<double> approach_start_for(double a, double b, double c, double d);

  PathPoint position(double t) const;
  bool outgoing() const { return path_.to.x < path_.from.x; }
  double thumbnail_time() const;
  ScenePart tail(bool incoming, double t) const;
  ScenePart flash(double t) const;
  PointerSpot pointer(double t) const;
  SceneMotion motion(bool incoming, double t) const;
  // Screen 0 is the left one. Nothing while neither the tail nor the flash is on.
  std::optional<PreviewDraw> draw(std::int32_t index, double t, double seed, double scale,
                                  std::int32_t width, std::int32_t height) const;
  // The values draw packs (none when it draws nothing), for tests and the rectangle.
  std::optional<HopValues> values(std::int32_t index, double t, double seed, double scale,
                                  std::int32_t width, std::int32_t height) const;

  const PreviewWindow& window() const { return *window_; }
  const PreviewPath& path() const { return path_; }
  double duration() const { return duration_; }
  double cross_time() const { return cross_time_; }
  double cross_y() const { return cross_y_; }
  double depth_time() const { return depth_time_; }
  double length() const { return length_; }
  std::optional<double> approach_start() const { return approach_start_; }

 private:
  std::shared_ptr<const PreviewWindow> window_;
  PreviewPath path_;
  double duration_ = 0;
  double cross_time_ = 0;
  double cross_y_ = 0;
  double depth_time_ = 0;
  double length_ = 0;
  std::optional<double> approach_start_;
};

// Scenes one after another: the card's fixed path, or pseudo-random paths from a seed.
class PreviewTimeline {
 public:
  PreviewTimeline(double start, bool staged, std::uint64_t seed)
      : start_(start), staged_(staged), seed_(staged ? seed : 0) {}

  PreviewPath path_of(std::int32_t run, double w) const;
  // The scene at `now` and the time inside it; after more than 60 s without a call the current
  // run starts again at now rather than playing what was missed.
  std::pair<PreviewScene, double> advance(double now, std::shared_ptr<const PreviewWindow> window,
                                          double w);

  double start() const { return start_; }
  std::int32_t run() const { return run_; }
  bool staged() const { return staged_; }
  std::uint64_t seed() const { return seed_; }

 private:
  double start_;
  std::int32_t run_ = 0;
  bool staged_;
  std::uint64_t seed_;
};

}  // namespace quillmere::configurator_kit
