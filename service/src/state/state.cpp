#include "quillmere/service/state.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <system_error>

#include "quillmere/base/log.hpp"
#include "quillmere/base/sync/poisoned_lock.hpp"
#include "quillmere/mesh/data_dir.hpp"
#include "quillmere/mesh/discovery.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/node/runtime.hpp"
#include "quillmere/platform/mock_desktop.hpp"
#include "quillmere/platform/windows/desktop.hpp"
#include "quillmere/portals/catalogue.hpp"
#include "quillmere/service/config.hpp"
#include "quillmere/service/network.hpp"
#include "quillmere/service/update_schedule.hpp"
#include "quillmere/transport/identity.hpp"

namespace quillmere::service {
namespace {

constexpr std::string_view update_target = "quillmere_core::service::update";

std::string_view kind_name(StartError::Kind kind) {
  switch (kind) {
    case StartError::Kind::DataFolder:
      return "data folder";
    case StartError::Kind::Config:
      return "config";
    case StartError::Kind::Replica:
      return "replica";
  }
  return "start";
}

// Whether the marker exists: its file information can be read (a marker that is a link or a
// folder counts as well; it is only ever tested, never read).
bool marker_present(const std::filesystem::path& data_dir) {
  std::error_code ec;
  return std::filesystem::symlink_status(data_dir / node_stopped_marker, ec).type() !=
             std::filesystem::file_type::not_found &&
         !ec;
}

// The first Screen of this Node in the Topology, as the list the Node starts with.
std::vector<domain::Screen> own_screens(const domain::Topology& topology,
                                        std::string_view node_id) {
  for (const domain::Screen& s : topology.screens)
    if (s.node_id == node_id) return {s};
  return {};
}

// A start that fails before Node::run with a text of the service's own.
asio::awaitable<std::expected<node::RunningNode, node::HopError>> refused(std::string text) {
  co_return std::unexpected(node::HopError::other(std::move(text)));
}

class StateHost final : public NetworkAccessHost {
 public:
  explicit StateHost(std::shared_ptr<ServiceState> state) : state_(std::move(state)) {}
  bool shutting_down() const override { return state_->shutting_down; }
  domain::NodeConfig node_config() const override { return service::node_config(*state_); }
  asio::awaitable<std::optional<std::uint16_t>> running_node_port() override {
    auto locking = state_->node_slot.lock();
    auto slot = co_await std::move(locking);
    if (!*slot) co_return std::nullopt;
    co_return (*slot)->listen.port();
  }
  NetworkAccess& network_access() override { return *state_->network_access; }
  asio::any_io_executor blocking_executor() override { return state_->blocking; }

 private:
  std::shared_ptr<ServiceState> state_;
};

}  // namespace

NodeSlot::NodeSlot() : value_(std::make_unique<Value>()) {}
NodeSlot::~NodeSlot() = default;

asio::awaitable<NodeSlot::Access> NodeSlot::lock() {
  auto locking = mutex_.lock();
  auto guard = co_await std::move(locking);
  co_return Access(std::move(guard), value_.get());
}

std::shared_ptr<NetworkAccessHost> network_host(std::shared_ptr<ServiceState> state) {
  return std::make_shared<StateHost>(std::move(state));
}

std::string StartError::diagnostic() const {
  return fmt::format("{}: {} ({})", kind_name(kind), message, path.string());
}

std::expected<std::shared_ptr<ServiceState>, StartError> open_state(
    const domain::NodeConfig& config, const std::filesystem::path& data_dir) {
  auto state = std::make_shared<ServiceState>();
  state->data_dir = data_dir;
  {
    auto guard = state->config.lock();
    domain::NodeConfig held = config;
    held.layout_toggle = config::with_effective(held.layout_toggle);
    **guard = std::move(held);
  }
  const auto mesh_file = data_dir / "mesh.json";
  auto replica = mesh::Replica::open(mesh_file, config.node_id);
  if (!replica)
    return std::unexpected(
        StartError{StartError::Kind::Replica, mesh_file, replica.error().text()});
  state->replica = std::move(*replica);
  state->catalogue = std::make_shared<portals::SharedCatalogue>(
      portals::CatalogueFolders::of_service(data_dir), package::HostPlatform::current());
  state->identity_path = data_dir / "identity.json";
  state->discovery = mesh::lan_discovery_factory();
  state->update_store = update_store::load(data_dir);
  state->network_access =
      std::make_unique<NetworkAccess>(std::make_shared<network::UnmanagedNetworkAccess>(false));
  return state;
}

domain::NodeConfig node_config(ServiceState& state) {
  auto guard = state.config.lock();
  // Going on with a configuration a failed writer may have half changed could store it.
  if (!guard) throw base::sync::PoisonedLock(guard.error());
  return **guard;
}

std::expected<std::shared_ptr<platform::Desktop>, std::string> desktop(
    const ServiceState& state, const domain::NodeConfig& config) {
  if (state.runner_desktop) return state.runner_desktop;
  return platform::create_desktop(config.use_platform_backends);
}

domain::Topology replica_topology(const ServiceState& state) {
  return state.replica->view()->topology;
}

void ensure_own_place(const ServiceState& state, const domain::NodeConfig& config) {
  const auto view = state.replica->view();
  for (const protocol::registers::Member& m : view->members)
    if (!m.removed && m.node_id == config.node_id) return;
  for (const domain::Screen& s : view->topology.screens)
    if (s.node_id == config.node_id) return;
  (void)state.replica->place_own_screens(config.node_id);
}

base::async::WatchReceiver<ipc::server::PartMarks> subscribe_changes(const ServiceState& state) {
  return state.changes.subscribe();
}

void start_services(ServiceState& state) {
  if (!state.update_settings) return;
  auto slot = state.update_task.lock();
  if (!slot) throw base::sync::PoisonedLock(slot.error());
  if (**slot) return;
  if (auto dropped = update_store::drop_available_not_newer(*state.update_store,
                                                            state.update_settings->version);
      !dropped)
    base::log::warn(update_target, texts::update_not_dropped,
                    {base::log::field("error", dropped.error().text())});
  // Notices need a desktop; without a usable one they are refused and logged by the task.
  std::shared_ptr<platform::Desktop> notices = state.runner_desktop;
  if (!notices) {
    auto made = desktop(state, node_config(state));
    notices = made ? *made : std::make_shared<platform::MockDesktop>();
  }
  update_check::ScheduleParts parts{state.update_store, state.replica, std::move(notices),
                                    state.blocking};
  auto executor = state.blocking;
  **slot = base::async::spawn(executor, std::string(update_target),
                              [settings = *state.update_settings,
                               parts = std::move(parts)]() mutable -> asio::awaitable<void> {
                                auto running = update_check::run_schedule(settings, parts);
                                co_await std::move(running);
                              });
}

asio::awaitable<std::expected<std::shared_ptr<ServiceState>, StartError>> start(
    StartOptions options) {
  using Failed = std::unexpected<StartError>;
  if (auto ready = mesh::data_dir::ensure(options.data_dir); !ready)
    co_return Failed(
        StartError{StartError::Kind::DataFolder, options.data_dir, ready.error().text()});
  auto loaded = config::load_or_create(options.data_dir, options.service_mode);
  if (!loaded)
    co_return Failed(StartError{StartError::Kind::Config, options.data_dir / config::file_name,
                                loaded.error().text()});
  auto opened = open_state(*loaded, options.data_dir);
  if (!opened) co_return Failed(std::move(opened.error()));
  std::shared_ptr<ServiceState> state = std::move(*opened);
  if (options.network_access)
    state->network_access = std::make_unique<NetworkAccess>(std::move(options.network_access));
  state->update_settings = update_client::settings(true);
  state->runner_desktop = std::move(options.desktop);
  auto executor = co_await asio::this_coro::executor;
  state->blocking = options.blocking ? std::move(options.blocking) : executor;
  state->bind = std::move(options.bind);

  if (marker_present(state->data_dir)) {
    base::log::info(service_target, texts::stays_stopped);
  } else {
    auto starting = start_node(state);
    auto started = co_await std::move(starting);
    if (!started)
      base::log::warn(service_target, texts::could_not_start,
                      {base::log::field("error", started.error())});
  }
  start_services(*state);
  state->network_task = base::async::spawn(executor, std::string(service_target),
                                           [host = network_host(state)]() -> asio::awaitable<void> {
                                             auto running = network::network_task(*host);
                                             co_await std::move(running);
                                           });
  co_return state;
}

asio::awaitable<std::expected<void, std::string>> start_node(std::shared_ptr<ServiceState> state) {
  using Failed = std::unexpected<std::string>;
  // The slot's lock is held for the whole start: a restart and a request never bring up two
  // Nodes at once, and a shutdown waits for the start to end.
  auto locking = state->node_slot.lock();
  auto slot = co_await std::move(locking);
  if (state->shutting_down) co_return Failed(std::string(texts::shutting_down));
  const domain::NodeConfig config = node_config(*state);
  base::log::info(service_target, texts::starting, {base::log::field("node", config.node_id)});

  if (*slot) {
    // A restart: the running Node goes first, without the stop's own log lines.
    node::RunningNode running = std::move(**slot);
    slot->reset();
    auto stopping = node::supervise_input_loop(std::move(running));
    co_await std::move(stopping);
  }

  auto identity = transport::endpoint::load_or_create_identity(state->identity_path);
  if (!identity) co_return Failed(fmt::format("identity: {}", identity.error().text()));
  ensure_own_place(*state, config);

  node::NodeStart start;
  start.node_id = config.node_id;
  start.identity = std::move(*identity);
  start.fallback_displays = own_screens(replica_topology(*state), config.node_id);
  start.bind_address = config.bind;
  start.layout_toggle = config::with_effective(config.layout_toggle);
  start.replica = state->replica;
  start.bind = state->bind;
  start.catalogue = state->catalogue;
  if (config.mdns_enabled) start.discovery = state->discovery;
  auto made = desktop(*state, config);
  if (made) {
    const auto* mock = (*made)->as_mock();
    if (mock && mock->capture_mode() == platform::MockCaptureMode::NoBackEnd &&
        !state->runner_desktop && !state->said_no_back_end.exchange(true))
      base::log::info(service_target, platform::mock_texts::no_back_end);
    start.desktop = std::move(*made);
  }
  auto running = made ? node::Node::run(std::move(start)) : refused(std::move(made.error()));
  auto ran = co_await std::move(running);

  auto reason_locking = state->stop_reason.lock();
  auto reason = co_await std::move(reason_locking);
  if (!ran) {
    std::string error = ran.error().text();
    base::log::warn(service_target, texts::failed_to_start, {base::log::field("error", error)});
    *reason = error;
    co_return Failed(std::move(error));
  }
  reason->reset();
  *slot = std::move(*ran);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> stop_node(std::optional<node::RunningNode>& slot) {
  if (!slot) co_return;
  node::RunningNode running = std::move(*slot);
  slot.reset();
  base::log::info(service_target, texts::stopping);
  auto stopping = node::supervise_input_loop(std::move(running));
  co_await std::move(stopping);
  base::log::info(service_target, texts::stopped);
}

asio::awaitable<void> shutdown(std::shared_ptr<ServiceState> state) {
  // Set first: a start still waiting for the Node slot's lock finds it and refuses.
  state->shutting_down = true;
  // The network task would end at its next wake-up, up to 15 s away; nothing of it is left to do.
  state->network_task.abort();
  std::optional<base::async::Task> update;
  {
    auto slot = state->update_task.lock();
    if (!slot) throw base::sync::PoisonedLock(slot.error());
    update = std::exchange(**slot, std::nullopt);
  }
  if (update) {
    update->abort();
    auto joining = update->join();
    co_await std::move(joining);
  }
  auto locking = state->node_slot.lock();
  auto slot = co_await std::move(locking);
  auto stopping = stop_node(*slot);
  co_await std::move(stopping);
}

}  // namespace quillmere::service
