#pragma once
// Where the pointer can cross from a Screen: each edge cut into stretches (runs) that name the
// Screen reached from there, and the shapes drawn in the gap for one run. Canvas millimetres;
// computed from the arrangement alone.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quillmere/configurator_kit/layout_records.hpp"
#include "quillmere/domain/layout.hpp"

namespace quillmere::configurator_kit {

struct CrossingRun {
  domain::Edge edge = domain::Edge::Right;
  double start = 0;
  double end = 0;
  Text target;
  double gap = 0;  // 0 without a target
  std::optional<std::pair<double, double>> target_span;

  friend bool operator==(const CrossingRun& a, const CrossingRun& b);
};

struct CrossingTarget {
  std::string screen;
  domain::Edge edge = domain::Edge::Right;
  friend bool operator==(const CrossingTarget&, const CrossingTarget&) = default;
};

enum class HopZoneSide : std::int32_t { Low = 0, High = 1 };

struct HopZoneRectangle {
  double start = 0;
  double end = 0;
  double gap = 0;
  friend bool operator==(const HopZoneRectangle&, const HopZoneRectangle&) = default;
};

struct HopZoneTriangle {
  double base_start = 0;
  double base_end = 0;
  double apex = 0;
  double gap = 0;
  HopZoneSide side = HopZoneSide::Low;
  friend bool operator==(const HopZoneTriangle&, const HopZoneTriangle&) = default;
};

// Along the edge: positions; across it: 0 at the selected Screen's edge, `gap` at the target.
struct HopZone {
  std::optional<HopZoneRectangle> rectangle;
  std::vector<HopZoneTriangle> triangles;  // at most two, Low before High

  static HopZone of(const CrossingRun& run);
  friend bool operator==(const HopZone&, const HopZone&) = default;
};

struct CrossingPreview {
  using Span = std::pair<double, double>;

  // Every run of the Screen, edge by edge (Right, Left, Bottom, Top); empty when the Screen is not
  // among the candidates or its Node is skipped.
  static std::vector<CrossingRun> runs(const std::string& screen_id,
                                       const std::vector<Screen>& candidates,
                                       const std::set<std::string>& skip_nodes);
  // The same for a Screen already found: `screen` is one of `candidates` itself, for a caller
  // that asks for every Screen in turn and has them indexed.
  static std::vector<CrossingRun> runs_of(const Screen& screen,
                                          const std::vector<Screen>& candidates,
                                          const std::set<std::string>& skip_nodes);
  static std::vector<CrossingRun> along(domain::Edge edge, const Screen& selected,
                                        const std::vector<const Screen*>& others);
  static std::vector<const Screen*> candidates_of(const Screen& selected, domain::Edge edge,
                                                  const std::vector<const Screen*>& others);
  static bool is_hidden(const Screen& candidate, const Screen& selected, domain::Edge edge,
                        const std::vector<const Screen*>& others);
  static const Screen* pick(const std::vector<const Screen*>& candidates, const Screen& selected,
                            domain::Edge edge, double position);
  static std::vector<double> trade_places(const std::vector<const Screen*>& candidates,
                                          const Screen& selected, domain::Edge edge);
  static Span span(domain::Edge edge, const Screen& s);
  static double gap(const Screen& selected, const Screen& other, domain::Edge edge);
  static std::optional<Span> shared(const Screen& a, const Screen& b, domain::Edge edge);
  static double along_distance(const Screen& s, domain::Edge edge, double position);
};

}  // namespace quillmere::configurator_kit
