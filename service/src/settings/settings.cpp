#include "quillmere/service/settings.hpp"

#include "quillmere/service/config.hpp"
#include "quillmere/service/state.hpp"

namespace quillmere::service::settings {
namespace {

template <class Change>
std::expected<domain::NodeConfig, std::string> update(ServiceState& state, Change change) {
  auto guard = state.config.lock();
  if (!guard) return std::unexpected(std::string(poisoned_lock));
  domain::NodeConfig next = **guard;
  change(next);
  next.layout_toggle = config::with_effective(next.layout_toggle);
  if (next == **guard) return next;
  // Saved while the lock is held: the held copy changes only once the file has.
  if (auto saved = config::save(state.data_dir, next); !saved)
    return std::unexpected(saved.error().text());
  **guard = next;
  return next;
}

}  // namespace

std::expected<domain::NodeConfig, std::string> update_mdns_enabled(ServiceState& state,
                                                                   bool enabled) {
  return update(state, [&](domain::NodeConfig& c) { c.mdns_enabled = enabled; });
}

std::expected<domain::NodeConfig, std::string> update_bind(ServiceState& state,
                                                           base::SocketAddr bind) {
  return update(state, [&](domain::NodeConfig& c) { c.bind = bind; });
}

std::expected<domain::NodeConfig, std::string> update_crash_reporting(ServiceState& state,
                                                                      bool enabled) {
  return update(state, [&](domain::NodeConfig& c) {
    c.crash_reporting = enabled ? domain::CrashReporting::on : domain::CrashReporting::off;
  });
}

std::expected<domain::NodeConfig, std::string> update_layout_toggle_override(
    ServiceState& state, std::optional<domain::Chord> chord) {
  return update(state, [&](domain::NodeConfig& c) { c.layout_toggle.override_chord = chord; });
}

std::expected<domain::NodeConfig, std::string> update_network_access(
    ServiceState& state, domain::NetworkAccessSetting setting) {
  return update(state, [&](domain::NodeConfig& c) { c.network_access = setting; });
}

}  // namespace quillmere::service::settings
