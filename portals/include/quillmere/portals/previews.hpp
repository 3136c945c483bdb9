#pragma once
// The crossing previews this Node shows while Configurators preview an arrangement: one entry
// per (origin Node, preview number) with the previewed Screen and Topology, each expiring unless
// renewed, and the step that turns them into the crossing strips handed to the Portal output.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmere/base/clock.hpp"
#include "quillmere/domain/layout.hpp"
#include "quillmere/platform/desktop.hpp"
#include "quillmere/protocol/portal_messages.hpp"

namespace quillmere::portals {

using protocol::portal_messages::CrossingStrip;

// How long a preview lasts without being renewed.
inline constexpr base::clock::Duration crossing_preview_lifetime = std::chrono::seconds(3);

// The strips of this Node's displays for one previewed Screen and Topology.
using StripsFor = std::function<std::vector<CrossingStrip>(const std::string& screen,
                                                           const domain::Topology& topology)>;

class CrossingPreviews {
 public:
  CrossingPreviews(base::clock::Duration lifetime, std::shared_ptr<platform::PortalOutput> output);

  // Inserts or replaces the preview; it expires `lifetime` after now.
  void update_preview(const std::string& origin, std::uint64_t preview, std::string screen,
                      domain::Topology topology, base::clock::TimePoint now);
  void remove_preview(const std::string& origin, std::uint64_t preview);
  // Removes every preview of one origin Node (it left).
  void remove_origin(const std::string& origin);
  // Removes every preview; the next send_strips then sends one empty list when strips showed.
  void clear() { entries_.clear(); }
  // Removes every preview whose deadline is at or before now; true when one was removed.
  bool expire(base::clock::TimePoint now);

  // Collects the strips of every preview, sorted and without repeats, and hands them to the
  // output when there are any or when the last list sent had some.
  void send_strips(const StripsFor& strips_for);

  std::size_t size() const { return entries_.size(); }
  // The earliest deadline; none without previews.
  std::optional<base::clock::TimePoint> next_expiry() const;

 private:
  struct Entry {
    std::string screen;
    domain::Topology topology;
    base::clock::TimePoint deadline;
  };

  base::clock::Duration lifetime_;
  std::shared_ptr<platform::PortalOutput> output_;
  std::map<std::pair<std::string, std::uint64_t>, Entry> entries_;
  std::vector<CrossingStrip> last_sent_;
};

}  // namespace quillmere::portals
