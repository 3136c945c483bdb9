#pragma once
// Synthetic pointer traces for the crossing decision: a pointer moved sample by sample over
// Screens of a Topology, with every event the decision gives written as a short text
// ("start 1", "approaching 1", "update 1", "cancel 1", "cross 1", "recede 1", "release 1",
// "removed 1").

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "quillmere/domain/testing/fixtures.hpp"
#include "quillmere/package/declaration.hpp"
#include "quillmere/portals/decide.hpp"

namespace quillmere::portals::testing {

using namespace std::chrono_literals;

// The Screen builder every test of this library uses.
inline domain::Screen screen(std::string id, std::string node, double x, double y, double w,
                             double h) {
  return quillmere::domain::testing::make_screen(std::move(id), std::move(node), x, y, w, h);
}

inline std::string describe(const AttemptEvent& e) {
  struct Visitor {
    std::string operator()(const protocol::messages::AttemptStart& m) const {
      return fmt::format("start {}", m.attempt);
    }
    std::string operator()(const protocol::messages::AttemptStep& m) const {
      const char* kind = std::visit(
          [](const auto& s) -> const char* {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, domain::attempt::Approaching>) return "approaching";
            if constexpr (std::is_same_v<S, domain::attempt::Cancel>) return "cancel";
            if constexpr (std::is_same_v<S, domain::attempt::Cross>) return "cross";
            return "release";
          },
          m.step);
      return fmt::format("{} {}", kind, m.attempt);
    }
    std::string operator()(const protocol::messages::AttemptUpdate& m) const {
      return fmt::format("{} {}", m.side == domain::UpdateSide::Incoming ? "recede" : "update",
                         m.attempt);
    }
    std::string operator()(const protocol::messages::AttemptEnd& m) const {
      return fmt::format("removed {}", m.attempt);
    }
  };
  return std::visit(Visitor{}, e.body);
}

inline std::vector<std::string> describe(const AttemptEvents& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

// The texts of an attempt's log, in order: "start", "approaching", "cancel", "cross", "release",
// "update", "recede".
inline std::vector<std::string> log_kinds(const CrossingLog& log) {
  std::vector<std::string> out;
  for (const auto& m : log) {
    out.push_back(std::visit(
        [](const auto& s) -> std::string {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, domain::attempt::Start>) return "start";
          if constexpr (std::is_same_v<S, domain::attempt::Approaching>) return "approaching";
          if constexpr (std::is_same_v<S, domain::attempt::Cancel>) return "cancel";
          if constexpr (std::is_same_v<S, domain::attempt::Cross>) return "cross";
          if constexpr (std::is_same_v<S, domain::attempt::Release>) return "release";
          if constexpr (std::is_same_v<S, domain::attempt::Update>) {
            return s.side == domain::UpdateSide::Incoming ? "recede" : "update";
          }
          return "end";
        },
        m.what));
  }
  return out;
}

// A pointer on a Topology. `toward` names the Screen the caller resolved beyond an edge along the
// pointer's motion (empty: none).
struct Trace {
  explicit Trace(std::vector<domain::Screen> screens) {
    topology.screens = std::move(screens);
    chooser = [this] {
      PortalPick pick;
      pick.portal = "spiral";
      pick.window = window;
      return pick;
    };
  }

  const domain::Screen& at(const std::string& id) const { return *topology.screen(id); }

  // Puts the pointer at (x, y) on the Screen, without a sample.
  void place(std::string screen, double px, double py) {
    on = std::move(screen);
    x = px;
    y = py;
  }

  // One sample moving the pointer by (dx, dy), dt after the previous call.
  std::vector<std::string> move(double dx, double dy, Duration dt = 8ms) {
    now += dt;
    x += dx;
    y += dy;
    Observation in;
    in.tuning = tuning;
    in.dx = dx;
    in.dy = dy;
    in.x = x;
    in.y = y;
    in.scale = scale;
    in.target = toward.empty() ? nullptr : topology.screen(toward);
    in.topology = &topology;
    in.current = topology.screen(on);
    in.sample_time = now;
    in.now = now;
    in.chooser = &chooser;
    return take(decide.observe(in));
  }

  // n samples of the same movement.
  std::vector<std::string> moves(int n, double dx, double dy, Duration dt = 8ms) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      for (auto& e : move(dx, dy, dt)) out.push_back(std::move(e));
    }
    return out;
  }

  // A Hop from the current Screen, leaving at `exit` and entering `target` at `entry`, dt after
  // the previous call; the Hop's motion sample is (dx, dy).
  std::vector<std::string> hop(const std::string& target, domain::Point exit, domain::Point entry,
                               double dx, double dy, Duration dt = 8ms) {
    now += dt;
    decide.record_hop_sample(dx, dy, now, now);
    HopObservation in;
    in.tuning = tuning;
    in.exit = exit;
    in.entry = entry;
    in.scale = scale;
    in.source = topology.screen(on);
    in.target = topology.screen(target);
    in.now = now;
    in.chooser = &chooser;
    auto events = take(decide.observe_crossing(in));
    place(target, entry.x, entry.y);
    toward.clear();
    return events;
  }

  std::vector<std::string> idle(Duration dt) {
    now += dt;
    return take(decide.idle(now));
  }
  std::vector<std::string> end(Duration dt = 0ms) {
    now += dt;
    return take(decide.end_attempt(now));
  }

  std::vector<std::string> take(AttemptEvents events) {
    last = events;
    return describe(events);
  }

  const Attempt* attempt(std::uint64_t id) const {
    for (const auto& a : decide.attempts()) {
      if (a.id == id) return &a;
    }
    return nullptr;
  }

  domain::Topology topology;
  std::string on;
  std::string toward;
  double x = 0.0;
  double y = 0.0;
  TimePoint now = TimePoint{} + 1000s;
  Scale scale;
  PhaseTuning tuning;
  domain::Window window = package::builtin_window();
  Chooser chooser;
  Decide decide;
  AttemptEvents last;
};

}  // namespace quillmere::portals::testing
