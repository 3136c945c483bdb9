#pragma once
// The service's shared state, and starting and stopping the Node on it.
//
// The runners, the Configurator pipe, the request handling and the update task all work on one
// ServiceState. Its asynchronous mutexes are taken in this order, outermost first:
// arrangement_lock, node_slot, then stop_reason or arrangement_message. The replica lock and the
// "config lock" are taken innermost and never held across a wait. Whatever starts, stops or
// reconfigures the Node holds node_slot for its whole length; `shutting_down` is set once, and no
// Node starts after it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quillmere/base/async/lock.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/async/watch.hpp"
#include "quillmere/base/sync/named_mutex.hpp"
#include "quillmere/domain/mesh_settings.hpp"
#include "quillmere/domain/node_config.hpp"
#include "quillmere/domain/portal_settings.hpp"
#include "quillmere/ipc/snapshot_parts.hpp"
#include "quillmere/node/bind_endpoint.hpp"
#include "quillmere/platform/desktop.hpp"
#include "quillmere/service/network_access.hpp"
#include "quillmere/service/update_check.hpp"
#include "quillmere/service/update_store.hpp"

namespace quillmere::mesh {
class Replica;
class MdnsBackendFactory;
}  // namespace quillmere::mesh
namespace quillmere::portals {
class SharedCatalogue;
}
namespace quillmere::platform {
class Desktop;
}
namespace quillmere::node {
struct RunningNode;
}
// The pipe's records the request handling answers with; the handling includes them.
namespace quillmere::ipc {
struct ConfiguratorTopology;
struct IpcFailure;
struct PortalCatalogueState;
struct PortalPreviewProgram;
}  // namespace quillmere::ipc
namespace quillmere::service {

inline constexpr std::string_view service_target = "quillmere_core::service";

namespace texts {
inline constexpr std::string_view stays_stopped =
    "the Node stays stopped, as the Configurator left it";
inline constexpr std::string_view could_not_start = "could not start the Node";
inline constexpr std::string_view failed_to_start = "the Node failed to start";
inline constexpr std::string_view starting = "starting the Node";
inline constexpr std::string_view stopping = "stopping the Node";
inline constexpr std::string_view stopped = "the Node stopped";
inline constexpr std::string_view shutting_down = "The Node is shutting down";
inline constexpr std::string_view update_not_dropped =
    "could not drop the Available update this Node already runs";
inline constexpr std::string_view no_platform_desktop = platform::texts::no_platform_desktop;
}  // namespace texts

// The marker in the data folder that keeps the Node stopped at start.
inline constexpr std::string_view node_stopped_marker = "node-stopped";

// What holding a slot's lock gives: the value, for as long as the lock is held.
template <class T>
class SlotAccess {
 public:
  SlotAccess(base::async::AsyncMutex::Guard guard, T* value)
      : guard_(std::move(guard)), value_(value) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  base::async::AsyncMutex::Guard guard_;
  T* value_;
};

// A value behind an asynchronous mutex: waiters are served in order, and the lock may be held
// across awaits without blocking a thread.
template <class T>
class AsyncSlot {
 public:
  using Access = SlotAccess<T>;

  asio::awaitable<Access> lock() {
    auto locking = mutex_.lock();
    auto guard = co_await std::move(locking);
    co_return Access(std::move(guard), &value_);
  }

 private:
  base::async::AsyncMutex mutex_;
  T value_{};
};

// The slot of the running Node, an AsyncSlot whose value is kept apart: this header then needs
// only the name of node::RunningNode, whose definition is costly to compile and which most
// sources that see the state never touch.
class NodeSlot {
 public:
  using Value = std::optional<node::RunningNode>;
  using Access = SlotAccess<Value>;

  NodeSlot();
  ~NodeSlot();
  NodeSlot(const NodeSlot&) = delete;
  NodeSlot& operator=(const NodeSlot&) = delete;

  asio::awaitable<Access> lock();

 private:
  base::async::AsyncMutex mutex_;
  std::unique_ptr<Value> value_;
};

// What a runner hands to start().
struct StartOptions {
  std::filesystem::path data_dir;
  // The runner's desktop (the session helper's in service mode); none: the state builds one from
  // the configuration whenever it needs one.
  std::shared_ptr<platform::Desktop> desktop;
  bool service_mode = false;
  // What reads the networks and manages the firewall rules; none: an unmanaged one that reads
  // no networks.
  std::shared_ptr<NetworkAccessBackend> network_access;
  // Where blocking work runs (the update query).
  asio::any_io_executor blocking;
  // How the Node's endpoint is bound; empty: the real QUIC endpoint.
  node::BindEndpoint bind;
};

// A failure of start(): the configuration or the state could not be built.
struct StartError {
  enum class Kind : std::uint8_t { DataFolder, Config, Replica };
  Kind kind;
  std::filesystem::path path;  // the folder or file concerned
  std::string message;

  std::string text() const { return message; }
  // The kind, the message and the path, for the program's "Error: {}" line.
  std::string diagnostic() const;
};
inline std::string text(const StartError& e) { return e.text(); }

struct ServiceState {
  // ---- paths
  std::filesystem::path data_dir;
  std::filesystem::path identity_path;

  // ---- configuration
  base::sync::NamedMutex<domain::NodeConfig> config{"config lock"};
  std::optional<UpdateClientSettings> update_settings;

  // ---- shared services
  std::shared_ptr<mesh::Replica> replica;
  std::shared_ptr<portals::SharedCatalogue> catalogue;
  std::shared_ptr<mesh::MdnsBackendFactory> discovery;
  // The marks of the parts the requests may have changed, raised after each request that may
  // have changed any; subscriptions wait on it.
  base::async::Watch<ipc::server::PartMarks> changes{ipc::server::PartMarks{}};
  std::shared_ptr<UpdateStore> update_store;
  std::unique_ptr<NetworkAccess> network_access;
  std::shared_ptr<platform::Desktop> runner_desktop;
  asio::any_io_executor blocking;
  node::BindEndpoint bind;

  // ---- the Node and the arrangement
  NodeSlot node_slot;
  AsyncSlot<std::optional<std::string>> stop_reason;
  base::async::AsyncMutex arrangement_lock;
  AsyncSlot<std::optional<std::string>> arrangement_message;

  // ---- tasks and flags
  base::sync::NamedMutex<std::optional<base::async::Task>> update_task{"update task"};
  base::async::Task network_task;
  std::atomic<bool> shutting_down = false;
  // Set once the Node said that it runs on the in-memory desktop.
  std::atomic<bool> said_no_back_end = false;
  // Set once RemoveNode has begun: from then on no request changes anything, so nothing writes
  // into the data folder again. The requests that write the replica hold `removal_gate` while
  // they write, and the removal holds it for its whole length.
  std::atomic<bool> removed = false;
  base::async::AsyncMutex removal_gate;
};

// ---- the operations on the state

// Builds the state over a loaded configuration: the replica from mesh.json (the only failure),
// the Portal catalogue from both portals folders, the update store. Nothing is started.
[[nodiscard]] std::expected<std::shared_ptr<ServiceState>, StartError> open_state(
    const domain::NodeConfig& config, const std::filesystem::path& data_dir);

// What the firewall reconcile and the network task see of the state.
std::shared_ptr<NetworkAccessHost> network_host(std::shared_ptr<ServiceState> state);

// A copy of the configuration. A "config lock" left unusable ends the calling task.
domain::NodeConfig node_config(ServiceState& state);
// The runner's desktop, else a new one for the configuration (every call makes a new one):
// the in-memory desktop, or the failure that this build has no platform back-ends.
[[nodiscard]] std::expected<std::shared_ptr<platform::Desktop>, std::string> desktop(
    const ServiceState& state, const domain::NodeConfig& config);
// The Topology of the current replica view.
domain::Topology replica_topology(const ServiceState& state);
// Places this Node's own Screens when the replica knows it neither as a live Member nor as the
// owner of a Screen.
void ensure_own_place(const ServiceState& state, const domain::NodeConfig& config);
// A new receiver of the requests' marks that has seen the current version.
base::async::WatchReceiver<ipc::server::PartMarks> subscribe_changes(const ServiceState& state);
// Starts the update task once (a second call does nothing).
void start_services(ServiceState& state);

// ---- what the request handling asks of the state

// The Layout canvas for the Configurator: the Topology's Screens (active), then the Screens the
// replica remembers outside it (not active), each id once.
ipc::ConfiguratorTopology topology(const ServiceState& state);
// Forgets a remembered Screen: `screen_active` while it is in the Topology, `screen_not_found`
// when the replica does not know it.
[[nodiscard]] std::expected<void, ipc::IpcFailure> forget_screen(const ServiceState& state,
                                                                 std::string_view screen_id);
// Reads both portals folders again; the catalogue's generation grows by one.
void reload_portals(const ServiceState& state);
[[nodiscard]] std::expected<void, std::string> set_clipboard_sharing(const ServiceState& state,
                                                                     bool relay,
                                                                     bool relay_concealed);
// The Hop settings but the clipboard policy, which stays; the speed is limited to its range first
// (domain::clamp_rate), so a speed that is not a number is stored as the default.
[[nodiscard]] std::expected<void, std::string> set_hop_settings(const ServiceState& state,
                                                                domain::MeshSettings settings);
// A Portal's palette edit and its Style values, checked against what its package declares.
[[nodiscard]] std::expected<void, std::string> edit_palettes(const ServiceState& state,
                                                             std::string_view portal,
                                                             const domain::PaletteEdit& edit);
[[nodiscard]] std::expected<void, std::string> set_portal_style(
    const ServiceState& state, std::string_view portal,
    const std::map<std::string, double>& values);
// What a preview of the Portal needs, or why there is none (`portal_not_found`,
// `portal_unavailable`).
[[nodiscard]] std::expected<ipc::PortalPreviewProgram, ipc::IpcFailure> portal_program(
    const ServiceState& state, std::string_view portal);
// The PortalCatalogue event's data and the catalogue's generation.
std::pair<ipc::PortalCatalogueState, std::uint64_t> portal_catalogue(const ServiceState& state);
// The stored Available update when it is newer than this build.
std::optional<AvailableUpdate> available_update(ServiceState& state);
// Serialises with the arrangement work and reads the configuration; nothing else yet.
asio::awaitable<void> refresh_displays(std::shared_ptr<ServiceState> state);

// ---- starting and stopping

// Builds the state in the data folder (prepared first: created 0700, checked, stale temporary
// files removed), loads or creates config.json, and starts the Node unless the node-stopped
// marker is there, then the update task and the network task. A Node that cannot start leaves a
// stopped Node and its reason; only the data folder, the configuration and the replica fail the
// start.
asio::awaitable<std::expected<std::shared_ptr<ServiceState>, StartError>> start(
    StartOptions options);

// Starts the Node, stopping a running one first. Fails with the text the Configurator is shown.
asio::awaitable<std::expected<void, std::string>> start_node(std::shared_ptr<ServiceState> state);

// Stops the Node in the slot; the caller holds node_slot.
asio::awaitable<void> stop_node(std::optional<node::RunningNode>& slot);

// Sets shutting_down, ends the update task and stops the Node. Awaited once, when the runner ends.
asio::awaitable<void> shutdown(std::shared_ptr<ServiceState> state);

}  // namespace quillmere::service
