#pragma once
// Services in temporary data folders whose Nodes bind on one in-memory network, all in virtual
// time on the test thread, driven through the request handler as the pipe drives it.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/mesh/testing/connections_support.hpp"
#include "quillmere/service/config.hpp"
#include "quillmere/service/requests.hpp"
#include "quillmere/service/state.hpp"

namespace quillmere::service::testing {

class Services {
 public:
  struct Service {
    base::testing::TempFolder folder;
    std::shared_ptr<ServiceState> state;
    std::filesystem::path data_dir() const { return folder.path(); }
  };

  ~Services() {
    for (auto& s : services_)
      if (s->state) mesh.run(shutdown(s->state));
  }

  // A service named `node_id` bound at 127.0.0.1:`port` of the in-memory network, started with
  // `options` changed by `change`.
  template <class Change = void (*)(StartOptions&)>
  Service& start(
      const std::string& node_id, std::uint16_t port, Change change = [](StartOptions&) {}) {
    auto service = std::make_unique<Service>();
    domain::NodeConfig config;
    config.node_id = node_id;
    config.bind = mesh::testing::local(port);
    EXPECT_TRUE(config::save(service->data_dir(), config));
    service->state = restart(*service, change);
    services_.push_back(std::move(service));
    return *services_.back();
  }

  // Starts the service of the folder again (the previous one shut down first).
  template <class Change = void (*)(StartOptions&)>
  std::shared_ptr<ServiceState> restart(
      Service& service, Change change = [](StartOptions&) {}) {
    if (service.state) mesh.run(shutdown(std::exchange(service.state, nullptr)));
    StartOptions o;
    o.data_dir = service.data_dir();
    o.blocking = mesh.io.get_executor();
    o.bind = [this](asio::any_io_executor, const transport::NodeIdentity& identity,
                    base::SocketAddr at) -> transport::Result<transport::endpoint::BoundEndpoint> {
      auto bound = mesh.net.bind(identity, at);
      if (!bound) return std::unexpected(bound.error());
      return transport::endpoint::BoundEndpoint{*bound, at};
    };
    change(o);
    auto wrapped = [](StartOptions o) -> asio::awaitable<std::shared_ptr<ServiceState>> {
      auto starting = service::start(std::move(o));
      auto started = co_await std::move(starting);
      if (!started) throw std::runtime_error(started.error().diagnostic());
      co_return *started;
    };
    service.state = mesh.run(wrapped(std::move(o)));
    return service.state;
  }

  ipc::NodeResponse ask(const std::shared_ptr<ServiceState>& state, ipc::IpcRequest request) {
    return mesh.run(requests::handle_connection_request(state, std::move(request)));
  }

  bool running(const std::shared_ptr<ServiceState>& state) {
    auto peek = [](std::shared_ptr<ServiceState> s) -> asio::awaitable<bool> {
      auto locking = s->node_slot.lock();
      auto slot = co_await std::move(locking);
      co_return slot->has_value();
    };
    return mesh.run(peek(state));
  }

  mesh::testing::MemoryMesh mesh;

 private:
  std::vector<std::unique_ptr<Service>> services_;
};

// "Ok", "Status", ... for a response; "Error {code}: {detail}" for a failure.
std::string describe(const ipc::NodeResponse& response);

}  // namespace quillmere::service::testing
