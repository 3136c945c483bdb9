#include "requests_group.hpp"

#include <fmt/format.h>

#include <utility>

#include "quillmere/base/async/task.hpp"
#include "quillmere/base/random.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/service/requests.hpp"

namespace quillmere::bench {
namespace {

using namespace quillmere::mesh;

constexpr int member_count = 32;
constexpr int screen_count = 64;

RegisterMap group_registers() {
  RegisterMap map;
  for (int i = 0; i < member_count; ++i) {
    protocol::registers::Member m;
    m.node_id = fmt::format("node-{:02}", i);
    m.display_name = fmt::format("Desk {}", i);
    m.fingerprint.fill(static_cast<std::uint8_t>(i));
    m.addresses = {base::SocketAddr::v4({192, 168, 1, static_cast<std::uint8_t>(10 + i)}, 9240)};
    m.admitted = Version{1, m.node_id};
    map.insert_or_assign(
        RegisterKey::member(m.node_id),
        Register{RegisterKey::member(m.node_id), RegisterValue::member(m), Version{1, m.node_id}});
  }
  for (int i = 0; i < screen_count; ++i) {
    domain::Screen s = domain::Screen::new_assumed(fmt::format("node-{:02}", i / 2), i * 700.0, 40);
    s.id = fmt::format("screen-{:03}", i);
    map.insert_or_assign(RegisterKey::screen(s.id),
                         Register{RegisterKey::screen(s.id),
                                  RegisterValue::screen(ScreenEntry{s, true, false, double(i)}),
                                  Version{2, s.node_id}});
  }
  return map;
}

}  // namespace

Service::Service()
    : folder(std::filesystem::temp_directory_path() /
             ("quillmere-bench-" + base::random::hex_token128())) {
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  domain::NodeConfig config;
  config.node_id = "node-00";
  state = std::move(service::open_state(config, folder).value());
  state->replica = std::make_shared<mesh::Replica>("node-00", std::nullopt, 2, group_registers());
}

Service::~Service() { std::filesystem::remove_all(folder); }

ipc::server::Snapshot snapshot_of(Service& service, asio::io_context& io) {
  ipc::server::Snapshot snapshot;
  base::async::spawn(io, "bench", [&]() -> asio::awaitable<void> {
    auto collecting = service::requests::collect_snapshot(service.state);
    auto collected = co_await std::move(collecting);
    snapshot = std::move(collected);
  });
  io.restart();
  io.run();
  return snapshot;
}

}  // namespace quillmere::bench
