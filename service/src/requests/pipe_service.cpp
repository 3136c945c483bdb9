#include "quillmere/mesh/replica.hpp"
#include "quillmere/service/pipe.hpp"
#include "quillmere/service/requests.hpp"
#include "quillmere/service/state.hpp"
#include "quillmere/service/status.hpp"

namespace quillmere::service {

namespace {

class ServicePipe final : public ipc::server::PipeService {
 public:
  explicit ServicePipe(std::shared_ptr<ServiceState> state) : state_(std::move(state)) {}

  asio::awaitable<ipc::NodeResponse> handle_request(ipc::IpcRequest request) override {
    auto handling = requests::handle_connection_request(state_, std::move(request));
    co_return co_await std::move(handling);
  }
  asio::awaitable<ipc::server::Snapshot> collect_snapshot() override {
    auto collecting = requests::collect_snapshot(state_);
    co_return co_await std::move(collecting);
  }
  asio::awaitable<ipc::server::PartialSnapshot> collect_parts(ipc::server::Parts which) override {
    auto collecting = requests::collect_parts(state_, which);
    co_return co_await std::move(collecting);
  }
  ipc::server::ChangeWatch watch_changes() override {
    return ipc::server::ChangeWatch(state_->replica->subscribe());
  }
  std::optional<base::async::WatchReceiver<ipc::server::PartMarks>> watch_marks() override {
    return subscribe_changes(*state_);
  }
  asio::awaitable<void> forward_crossing_preview(
      std::uint64_t owner, std::optional<ipc::CrossingPreview> preview) override {
    auto forwarding = requests::forward_crossing_preview(state_, owner, std::move(preview));
    co_await std::move(forwarding);
  }

 private:
  std::shared_ptr<ServiceState> state_;
};

}  // namespace

std::shared_ptr<ipc::server::PipeService> pipe_service(std::shared_ptr<ServiceState> state) {
  return std::make_shared<ServicePipe>(std::move(state));
}

}  // namespace quillmere::service
