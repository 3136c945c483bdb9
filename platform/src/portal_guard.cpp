#include "quillmere/platform/portal_guard.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "quillmere/base/log.hpp"

namespace quillmere::platform {

namespace {
constexpr std::string_view log_target = "quillmere_platform::portal";
}

// A short memory of the attempts already warned about: a layer dropped in every frame is logged
// once, not sixty times a second.
bool GuardedPortalOutput::first_drop(std::uint64_t attempt) {
  auto logged = logged_.lock();
  if (!logged) return false;
  Logged& l = **logged;
  const auto end =
      l.attempts.begin() + static_cast<std::ptrdiff_t>(std::min(l.count, l.attempts.size()));
  if (std::find(l.attempts.begin(), end, attempt) != end) return false;
  l.attempts[l.count % l.attempts.size()] = attempt;
  ++l.count;
  return true;
}

bool GuardedPortalOutput::first_strip_drop() {
  auto logged = logged_.lock();
  return logged && !std::exchange((*logged)->strip, true);
}

namespace {

// Hands the items on without those the line cannot carry; `dropped` hears of each one left out
// with the field that kept it back.
template <class T, class Pass, class Dropped>
void pass_writable(const std::vector<T>& items, Pass&& pass, Dropped&& dropped) {
  const auto first_bad = std::find_if(items.begin(), items.end(), [](const T& item) {
    return protocol::portal_messages::unwritable_field(item).has_value();
  });
  if (first_bad == items.end()) {
    pass(items);
    return;
  }
  std::vector<T> kept(items.begin(), first_bad);
  kept.reserve(items.size());
  for (auto it = first_bad; it != items.end(); ++it) {
    if (auto field = protocol::portal_messages::unwritable_field(*it))
      dropped(*it, *field);
    else
      kept.push_back(*it);
  }
  pass(kept);
}

}  // namespace

void GuardedPortalOutput::draw(const std::vector<PortalLayer>& layers) {
  pass_writable(
      layers, [&](const std::vector<PortalLayer>& kept) { inner_->draw(kept); },
      [&](const PortalLayer& layer, const std::string& field) {
        if (first_drop(layer.attempt))
          base::log::warn(
              log_target, "dropped a portal layer with a number that cannot be sent",
              {base::log::field("attempt", layer.attempt), base::log::field("portal", layer.portal),
               base::log::field("field", field)});
      });
}

void GuardedPortalOutput::crossings(const std::vector<CrossingStrip>& strips) {
  pass_writable(
      strips, [&](const std::vector<CrossingStrip>& kept) { inner_->crossings(kept); },
      [&](const CrossingStrip&, const std::string& field) {
        if (first_strip_drop())
          base::log::warn(log_target, "dropped a crossing strip with a number that cannot be sent",
                          {base::log::field("field", field)});
      });
}

}  // namespace quillmere::platform
