#pragma once
// The updates of this Node's own settings: one field of the configuration changed under the
// "config lock" and saved to config.json before the held copy is replaced, so readers never see a
// value that is not on disk. An update that changes nothing writes nothing.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/base/socket_addr.hpp"
#include "quillmere/domain/node_config.hpp"

namespace quillmere::service {
struct ServiceState;
}

namespace quillmere::service::settings {

inline constexpr std::string_view poisoned_lock = "poisoned lock: another task failed inside";

// Each gives the whole new configuration (the effective layout-toggle rule applied), or the
// failure text; on a failure the held configuration and config.json are unchanged.
[[nodiscard]] std::expected<domain::NodeConfig, std::string> update_mdns_enabled(
    ServiceState& state, bool enabled);
[[nodiscard]] std::expected<domain::NodeConfig, std::string> update_bind(ServiceState& state,
                                                                         base::SocketAddr bind);
// true stores `on`, false `off`; `unanswered` cannot be set again.
[[nodiscard]] std::expected<domain::NodeConfig, std::string> update_crash_reporting(
    ServiceState& state, bool enabled);
[[nodiscard]] std::expected<domain::NodeConfig, std::string> update_layout_toggle_override(
    ServiceState& state, std::optional<domain::Chord> chord);
[[nodiscard]] std::expected<domain::NodeConfig, std::string> update_network_access(
    ServiceState& state, domain::NetworkAccessSetting setting);

}  // namespace quillmere::service::settings
