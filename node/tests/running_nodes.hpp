#pragma once
// Nodes started with Node::run in one process, over real QUIC on 127.0.0.1 in real time, each on
// an in-memory desktop whose input back-end the test can look at. The test thread runs every
// Node's tasks; waits are bounded by a limit and end as soon as their condition holds.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/base/testing/kept_outcome.hpp"
#include "quillmere/mesh/testing/connections_support.hpp"
#include "quillmere/node/runtime.hpp"
#include "quillmere/platform/mock_desktop.hpp"
#include "spy_input.hpp"

namespace quillmere::node::testing {

// The in-memory desktop with a spied input back-end that outlives the Node's start.
class SpiedDesktop final : public platform::Desktop {
 public:
  std::shared_ptr<SpyInput> input = std::make_shared<SpyInput>();
  platform::MockDesktop mock;

  std::string describe() const override { return mock.describe(); }
  platform::Outcome<platform::DesktopParts> start() override {
    auto parts = mock.start();
    if (parts) parts->input = input;
    return parts;
  }
  platform::Capture capture() override { return mock.capture(); }
  platform::MockDesktop* as_mock() override { return &mock; }
  bool accepts_insertion() const override { return mock.accepts_insertion(); }
  base::async::WatchReceiver<bool> watch_state() const override { return mock.watch_state(); }
  platform::Outcome<> notify_join(const platform::JoinNotice& notice) override {
    return mock.notify_join(notice);
  }
  platform::Outcome<> notify_update(const platform::UpdateNotice& notice) override {
    return mock.notify_update(notice);
  }
};

// A UDP port on 127.0.0.1 that nothing holds right now.
inline std::uint16_t free_port(asio::io_context& io) {
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();
}

class RunningNodes : public ::testing::Test {
 protected:
  struct Member {
    mesh::testing::Peer peer;
    std::shared_ptr<mesh::Replica> replica;
    std::shared_ptr<SpiedDesktop> desktop;
    std::optional<RunningNode> node;
  };

  ~RunningNodes() override {
    for (auto& [id, m] : members_)
      if (m.node) stop(id);
  }

  // Members with these ids, each replica holding every member; `layout` writes the same
  // registers into every replica.
  void make(const std::vector<std::string>& ids,
            const std::function<void(mesh::Replica&)>& layout) {
    std::vector<mesh::testing::Peer> peers;
    for (const std::string& id : ids) {
      auto identity = transport::endpoint::create_identity();
      if (!identity) throw std::runtime_error(identity.error().text());
      members_[id].peer = mesh::testing::Peer{
          id, *identity, base::SocketAddr::v4({127, 0, 0, 1}, free_port(io_)), {}};
      peers.push_back(members_[id].peer);
    }
    auto map = mesh::testing::members_map(peers);
    // Members of one Group share its Mesh hash; without one each Node would make up its own at
    // start, and taking up another's when the registers meet would count as entering another
    // Mesh and drop the lease just agreed.
    const auto hash = mesh::RegisterKey::of(mesh::RegisterKind::MeshHash);
    map.insert_or_assign(hash, mesh::Register{hash, mesh::RegisterValue::mesh_hash("hop-group"),
                                              mesh::Version{1, ids.front()}});
    for (auto& [id, m] : members_) {
      m.replica = std::make_shared<mesh::Replica>(id, std::nullopt, 1, map);
      layout(*m.replica);
    }
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    const auto kept = base::testing::spawn_kept(io_, std::move(work));
    run_until([&] { return kept->done; }, std::chrono::seconds(20));
    return kept->take();
  }

  void start(const std::string& id) {
    Member& m = members_[id];
    m.desktop = std::make_shared<SpiedDesktop>();
    NodeStart s;
    s.node_id = id;
    s.identity = m.peer.identity;
    s.bind_address = m.peer.address;
    s.desktop = m.desktop;
    s.replica = m.replica;
    s.interface_addresses = [] { return std::vector<base::SocketAddr>{}; };
    auto running = run(Node::run(std::move(s)));
    ASSERT_TRUE(running) << running.error().text();
    m.node.emplace(std::move(*running));
  }

  void stop(const std::string& id) {
    Member& m = members_[id];
    bool done = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto stopping = supervise_input_loop(std::move(*m.node));
          co_await std::move(stopping);
          done = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    run_until([&] { return done; }, std::chrono::seconds(10));
    m.node.reset();
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      io_.restart();
      io_.run_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  bool linked(const std::string& from, const std::string& to) {
    return members_[from].node->connections->connected.peek().contains(to);
  }

  // Every pair of running members is linked both ways.
  bool all_linked() {
    for (auto& [a, ma] : members_)
      for (auto& [b, mb] : members_)
        if (a != b && ma.node && mb.node && !linked(a, b)) return false;
    return true;
  }

  InputSourceStatus status(const std::string& id) {
    return members_[id].node->status.subscribe().peek();
  }

  // Every running member publishes the same lease.
  bool lease_agreed() {
    std::optional<FocusSummary> seen;
    for (auto& [id, m] : members_) {
      if (!m.node) continue;
      const auto focus = status(id).focus;
      if (!focus || (seen && *seen != *focus)) return false;
      seen = focus;
    }
    return true;
  }

  SpyInput& input(const std::string& id) { return *members_[id].desktop->input; }

  // Feeds one local input event to the member, taken now.
  void feed(const std::string& id, std::variant<platform::CapturedEvent, PointerPosition> event) {
    ASSERT_TRUE(members_[id].node->local_input.try_send(
        LocalInput{std::move(event), base::clock::Clock::now()}));
  }

  asio::io_context io_;
  std::map<std::string, Member> members_;
};

}  // namespace quillmere::node::testing
