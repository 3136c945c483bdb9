#include "quillmere/portals/previews.hpp"

#include <algorithm>
#include <tuple>

namespace quillmere::portals {

CrossingPreviews::CrossingPreviews(base::clock::Duration lifetime,
                                   std::shared_ptr<platform::PortalOutput> output)
    : lifetime_(lifetime), output_(std::move(output)) {}

void CrossingPreviews::update_preview(const std::string& origin, std::uint64_t preview,
                                      std::string screen, domain::Topology topology,
                                      base::clock::TimePoint now) {
  entries_[{origin, preview}] = Entry{std::move(screen), std::move(topology), now + lifetime_};
}

void CrossingPreviews::remove_preview(const std::string& origin, std::uint64_t preview) {
  entries_.erase({origin, preview});
}

void CrossingPreviews::remove_origin(const std::string& origin) {
  std::erase_if(entries_, [&](const auto& e) { return e.first.first == origin; });
}

bool CrossingPreviews::expire(base::clock::TimePoint now) {
  return std::erase_if(entries_, [&](const auto& e) { return e.second.deadline <= now; }) > 0;
}

std::optional<base::clock::TimePoint> CrossingPreviews::next_expiry() const {
  std::optional<base::clock::TimePoint> earliest;
  for (const auto& [key, entry] : entries_)
    if (!earliest || entry.deadline < *earliest) earliest = entry.deadline;
  return earliest;
}

void CrossingPreviews::send_strips(const StripsFor& strips_for) {
  std::vector<CrossingStrip> strips;
  for (const auto& [key, entry] : entries_) {
    for (CrossingStrip& s : strips_for(entry.screen, entry.topology))
      strips.push_back(std::move(s));
  }
  // The display's size takes no part in the order.
  std::stable_sort(
      strips.begin(), strips.end(), [](const CrossingStrip& a, const CrossingStrip& b) {
        return std::tuple(a.display.x, a.display.y, static_cast<int>(a.edge), a.start, a.end) <
               std::tuple(b.display.x, b.display.y, static_cast<int>(b.edge), b.start, b.end);
      });
  strips.erase(std::unique(strips.begin(), strips.end()), strips.end());
  if (strips.empty() && last_sent_.empty()) return;
  output_->crossings(strips);
  last_sent_ = std::move(strips);
}

}  // namespace quillmere::portals
