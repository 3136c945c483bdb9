#include "quillmere/mesh/replica.hpp"
#include "quillmere/portals/catalogue.hpp"
#include "quillmere/service/pipe.hpp"
#include "quillmere/service/state.hpp"

namespace quillmere::service {
namespace {

namespace payload = ipc::payload;
namespace request = ipc::request;

constexpr std::string_view not_handled = "This request is not handled by this Node yet";

class ServicePipe final : public ipc::server::PipeService {
 public:
  explicit ServicePipe(std::shared_ptr<ServiceState> state)
      : state_(std::move(state)), host_(network_host(state_)) {}

  asio::awaitable<ipc::NodeResponse> handle_request(ipc::IpcRequest request) override {
    auto answering = answer(std::move(request));
    ipc::NodeResponse response = co_await std::move(answering);
    auto reconciling = network_access::reconcile(*host_, false);
    co_await std::move(reconciling);
    state_->changes.modify([](std::uint64_t& n) { ++n; });
    co_return response;
  }

  asio::awaitable<ipc::server::Snapshot> collect_snapshot() override {
    ipc::server::Snapshot snapshot;
    auto catalogue = state_->catalogue->snapshot();
    snapshot.catalogue_generation = catalogue.revision;
    auto statusing = status();
    ipc::ConfiguratorStatus current = co_await std::move(statusing);
    const NodeConfig config = node_config(*state_);
    const auto view = state_->replica->view();
    std::optional<ipc::AvailableUpdate> update;
    if (auto available = available_update(*state_))
      update = ipc::AvailableUpdate{available->version, available->release_notes,
                                    available->download_url};
    ipc::NetworkAccessStatus access;
    access.computer_name = state_->network_access->computer_name();
    access.setting = config.network_access;
    access.managed = state_->network_access->managed();
    access.apply_error = state_->network_access->state().apply_error;
    snapshot.events = {
        payload::Status{std::move(current)},
        payload::Members{},
        payload::JoinRequests{},
        payload::DiscoveredNodes{},
        payload::Topology{topology(*state_)},
        payload::MeshSettings{view->settings()},
        payload::NodeConfig{config},
        payload::NetworkAccess{std::move(access)},
        payload::PortalCatalogue{
            ipc::PortalCatalogueState{catalogue.summaries(), view->portal_choice, view->portals}},
        payload::AvailableUpdate{std::move(update)},
    };
    co_return snapshot;
  }

  ipc::server::ChangeWatch watch_changes() override {
    return ipc::server::ChangeWatch(subscribe_changes(*state_), state_->replica->subscribe());
  }

  asio::awaitable<void> forward_crossing_preview(
      std::uint64_t owner, std::optional<ipc::CrossingPreview> preview) override {
    auto locking = state_->node_slot.lock();
    auto slot = co_await std::move(locking);
    if (*slot) (void)(*slot)->previews.send(node::PreviewItem{owner, std::move(preview)});
  }

 private:
  asio::awaitable<ipc::NodeResponse> answer(ipc::IpcRequest request) {
    if (std::holds_alternative<request::Ping>(request)) co_return payload::Pong{};
    if (std::holds_alternative<request::GetNodeConfig>(request))
      co_return payload::NodeConfig{node_config(*state_)};
    if (std::holds_alternative<request::GetMeshSettings>(request))
      co_return payload::MeshSettings{state_->replica->view()->settings()};
    if (std::holds_alternative<request::GetTopology>(request))
      co_return payload::Topology{topology(*state_)};
    if (std::holds_alternative<request::GetStatus>(request)) {
      auto statusing = status();
      auto current = co_await std::move(statusing);
      co_return payload::Status{std::move(current)};
    }
    co_return payload::Error{
        ipc::IpcFailure{ipc::IpcFailureCode::unsupported, std::string(not_handled)}};
  }

  // What the status can tell of the Node so far: who it is, whether it runs or why it ended,
  // where it listens, and the layout-toggle chords.
  asio::awaitable<ipc::ConfiguratorStatus> status() {
    const NodeConfig config = node_config(*state_);
    ipc::ConfiguratorStatus s;
    s.node_id = config.node_id;
    s.mdns_enabled = config.mdns_enabled;
    s.layout_toggle = {config.layout_toggle.override_chord, std::nullopt,
                       config.layout_toggle.effective};
    {
      auto locking = state_->node_slot.lock();
      auto slot = co_await std::move(locking);
      if (*slot) {
        s.mesh_running = true;
        s.listen_addr = (*slot)->listen;
        s.mesh_phase = ipc::mesh_phase::Listening{};
        if (const auto& links = (*slot)->connections) {
          const auto members = links->connected.peek();
          if (!members.empty())
            s.mesh_phase = ipc::mesh_phase::Connected{{members.begin(), members.end()}};
        }
      } else {
        auto reason_locking = state_->stop_reason.lock();
        auto reason = co_await std::move(reason_locking);
        if (*reason)
          s.mesh_phase = ipc::mesh_phase::Ended{**reason};
        else
          s.mesh_phase = ipc::mesh_phase::Stopped{};
      }
    }
    auto message_locking = state_->arrangement_message.lock();
    auto message = co_await std::move(message_locking);
    s.arrangement_message = *message;
    co_return s;
  }

  std::shared_ptr<ServiceState> state_;
  std::shared_ptr<NetworkAccessHost> host_;
};

}  // namespace

std::shared_ptr<ipc::server::PipeService> pipe_service(std::shared_ptr<ServiceState> state) {
  return std::make_shared<ServicePipe>(std::move(state));
}

}  // namespace quillmere::service
