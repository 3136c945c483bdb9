#include "quillmere/service/config.hpp"
#include "service_fixture.hpp"

namespace quillmere::service::testing {

Services::Service& Services::start(const std::string& node_id, std::uint16_t port,
                                   const Change& change) {
  auto service = std::make_unique<Service>();
  domain::NodeConfig config;
  config.node_id = node_id;
  config.bind = mesh::testing::local(port);
  EXPECT_TRUE(config::save(service->data_dir(), config));
  service->state = restart(*service, change);
  services_.push_back(std::move(service));
  return *services_.back();
}

std::shared_ptr<ServiceState> Services::restart(Service& service, const Change& change) {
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
  if (change) change(o);
  auto wrapped = [](StartOptions o) -> asio::awaitable<std::shared_ptr<ServiceState>> {
    auto starting = service::start(std::move(o));
    auto started = co_await std::move(starting);
    if (!started) throw std::runtime_error(started.error().diagnostic());
    co_return *started;
  };
  service.state = mesh.run(wrapped(std::move(o)));
  return service.state;
}

}  // namespace quillmere::service::testing
