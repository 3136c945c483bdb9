#include "quillmere/platform/portal_guard.hpp"

#include <algorithm>
#include <utility>

#include "quillmere/base/log.hpp"

namespace quillmere::platform {

namespace {
constexpr std::string_view log_target = "quillmere_platform::portal";
}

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

void GuardedPortalOutput::draw(const std::vector<PortalLayer>& layers) {
  const auto bad = [](const PortalLayer& l) {
    return portal_messages::unwritable_field(l).has_value();
  };
  if (std::none_of(layers.begin(), layers.end(), bad)) {
    inner_->draw(layers);
    return;
  }
  std::vector<PortalLayer> kept;
  kept.reserve(layers.size());
  for (const PortalLayer& layer : layers) {
    const auto field = portal_messages::unwritable_field(layer);
    if (!field) {
      kept.push_back(layer);
      continue;
    }
    if (first_drop(layer.attempt))
      log::warn(log_target, "dropped a portal layer with a number that cannot be sent",
                {log::field("attempt", layer.attempt), log::field("portal", layer.portal),
                 log::field("field", *field)});
  }
  inner_->draw(kept);
}

void GuardedPortalOutput::crossings(const std::vector<CrossingStrip>& strips) {
  const auto bad = [](const CrossingStrip& s) {
    return portal_messages::unwritable_field(s).has_value();
  };
  if (std::none_of(strips.begin(), strips.end(), bad)) {
    inner_->crossings(strips);
    return;
  }
  std::vector<CrossingStrip> kept;
  for (const CrossingStrip& strip : strips) {
    const auto field = portal_messages::unwritable_field(strip);
    if (!field) {
      kept.push_back(strip);
      continue;
    }
    if (first_strip_drop())
      log::warn(log_target, "dropped a crossing strip with a number that cannot be sent",
                {log::field("field", *field)});
  }
  inner_->crossings(kept);
}

}  // namespace quillmere::platform
