#pragma once
// Two or more join flows on the in-memory transport, driven in virtual time: each Node has its
// own replica, endpoint and JoinFlow; a small host stands in for the connection manager.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "connections/handshake.hpp"
#include "connections/links.hpp"
#include "connections/local_addresses.hpp"
#include "joining/join_events.hpp"
#include "joining/join_flow.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/mesh/joining.hpp"
#include "quillmere/transport/identity.hpp"
#include "quillmere/transport/streams.hpp"
#include "quillmere/transport/testing/memory_transport.hpp"

namespace quillmere::mesh::testing {

using namespace std::chrono_literals;

inline base::SocketAddr loopback(std::uint16_t port) {
  return base::SocketAddr::v4({127, 0, 0, 1}, port);
}

inline transport::NodeIdentity fake_identity(std::string_view name) {
  std::string text = "certificate of " + std::string(name);
  return transport::NodeIdentity{std::vector<std::uint8_t>(text.begin(), text.end()), {}};
}

class JoinWorld;

// One Node: the join flow and a stand-in for the manager around it.
struct JoinNode final : JoinHost {
  JoinWorld& world;
  std::string id;
  transport::NodeIdentity identity;
  transport::endpoint::Fingerprint fingerprint;
  base::SocketAddr address;
  std::shared_ptr<Replica> replica;
  std::shared_ptr<transport::Endpoint> endpoint;
  std::optional<base::async::Receiver<JoinEvent>> events;
  std::unique_ptr<JoinFlow> flow;
  std::vector<AuthenticatedLink> links;  // what add_link received
  std::vector<std::optional<PeerMessage>> first_messages;
  int joined_events = 0;
  bool ticking = true;   // the manager's 100 ms expiry tick
  bool confirms = true;  // sends JoinConfirm on the link it takes over
  std::map<std::string, std::vector<base::SocketAddr>> discovered;
  std::vector<base::async::Task> tasks;

  JoinNode(JoinWorld& w, std::string node_id, std::string cert_name, base::SocketAddr at);
  ~JoinNode() override {
    for (auto& t : tasks) t.abort();
  }

  void add_link(AuthenticatedLink link, std::optional<PeerMessage> first) override;
  void joined_mesh() override { ++joined_events; }
  std::vector<base::SocketAddr> discovered_addresses(std::string_view node) override {
    auto it = discovered.find(std::string(node));
    return it == discovered.end() ? std::vector<base::SocketAddr>{} : it->second;
  }

  std::vector<PendingJoin> pending() { return flow->pending().peek(); }
  JoinStatus status() { return flow->status().peek(); }
};

class JoinWorld {
 public:
  base::clock::VirtualTime virtual_time;  // first: before any timer
  asio::io_context io;
  transport::testing::MemoryNetwork net;
  std::map<std::string, std::vector<base::SocketAddr>> hosts;  // what the test resolver answers
  std::vector<std::string> hanging_hosts;                      // never answered
  std::vector<std::unique_ptr<JoinNode>> nodes;

  // Ends every task while the io_context still runs them, so that no coroutine frame is left
  // for the io_context's destructor, which would destroy them in no particular order.
  ~JoinWorld() {
    for (auto& node : nodes) {
      node->flow->shutdown();
      for (auto& t : node->tasks) t.abort();
      node->links.clear();
    }
    base::clock::advance(io, 15s);
    for (auto& node : nodes) node->flow.reset();
    base::clock::advance(io, 15s);
    nodes.clear();
    base::clock::advance(io, 1s);
  }

  Resolver resolver() {
    return [this](std::string host, std::uint16_t port)
               -> asio::awaitable<std::expected<std::vector<base::SocketAddr>, ResolveError>> {
      if (std::find(hanging_hosts.begin(), hanging_hosts.end(), host) != hanging_hosts.end()) {
        const auto executor = co_await asio::this_coro::executor;
        base::clock::Timer forever(executor, std::chrono::hours(1));
        auto waiting = forever.async_wait(asio::use_awaitable);
        co_await std::move(waiting);
      }
      auto it = hosts.find(host);
      if (it == hosts.end())
        co_return std::unexpected(
            ResolveError{ResolveError::Kind::NotFound, "Name or service not known"});
      std::vector<base::SocketAddr> out;
      for (base::SocketAddr a : it->second) {
        out.push_back(base::SocketAddr::v4(a.v4_octets(), a.port() != 0 ? a.port() : port));
      }
      co_return out;
    };
  }

  // A Node on the memory network at 127.0.0.1:port; `cert` names its certificate (by default its
  // id), so two Nodes can share an id or a certificate.
  JoinNode& add(std::string id, std::uint16_t port,
                std::optional<std::string> cert = std::nullopt) {
    auto node = std::make_unique<JoinNode>(*this, id, cert.value_or(id), loopback(port));
    nodes.push_back(std::move(node));
    return *nodes.back();
  }

  void settle() { base::clock::run_ready(io); }
  void advance(base::clock::Duration d) { base::clock::advance(io, d); }

  // Advances in 10 ms steps until `done` holds; false when `limit` passed first.
  bool run_until(const std::function<bool()>& done, base::clock::Duration limit = 30s) {
    const auto end = base::clock::Clock::now() + limit;
    settle();
    while (!done()) {
      if (base::clock::Clock::now() >= end) return false;
      advance(10ms);
    }
    return true;
  }

  template <class T>
  std::optional<T> wait_reply(base::async::Receiver<T>& rx, base::clock::Duration limit = 30s) {
    std::optional<T> got;
    run_until(
        [&] {
          if (auto r = rx.try_recv()) got = std::move(*r);
          return got.has_value();
        },
        limit);
    return got;
  }
};

inline JoinNode::JoinNode(JoinWorld& w, std::string node_id, std::string cert_name,
                          base::SocketAddr at)
    : world(w),
      id(std::move(node_id)),
      identity(fake_identity(cert_name)),
      fingerprint(transport::endpoint::Fingerprint::of_certificate(identity.cert_der)),
      address(at) {
  replica = std::make_shared<Replica>(id, std::nullopt, 0, RegisterMap{});
  if (!replica->ensure_own_member(fingerprint.bytes)) throw std::runtime_error("own member");
  auto bound = world.net.bind(identity, address);
  if (!bound) throw std::runtime_error(bound.error().text());
  endpoint = *bound;
  auto [tx, rx] = base::async::channel<JoinEvent>();
  events.emplace(std::move(rx));
  JoinEvents sink = [tx](JoinEvent e) mutable { return tx.send(std::move(e)).has_value(); };
  const std::uint16_t port = address.port();
  flow = std::make_unique<JoinFlow>(
      JoinFlowSettings{world.io.get_executor(), id, fingerprint, replica, endpoint, sink,
                       LocalAddresses([] { return std::vector<base::SocketAddr>{}; }, port),
                       standard_join_timeout, world.resolver()},
      *this);
  // The manager's share: events, accepted join requests and the 100 ms expiry tick.
  tasks.push_back(base::async::spawn(world.io, "test", [this]() -> asio::awaitable<void> {
    while (true) {
      auto e = co_await events->recv();
      if (!e) co_return;
      flow->handle(std::move(*e));
    }
  }));
  tasks.push_back(base::async::spawn(world.io, "test", [this]() -> asio::awaitable<void> {
    while (true) {
      auto incoming = co_await endpoint->accept();
      if (!incoming) co_return;
      auto handshaking = handshake::perform(*incoming, handshake::Side::Accepting, id, replica);
      auto outcome = co_await std::move(handshaking);
      if (auto* arrived = std::get_if<handshake::JoinRequestArrived>(&outcome)) {
        flow->on_request(std::move(*arrived));
      } else {
        (*incoming)->close(close_refused, "not a join request");
      }
    }
  }));
  tasks.push_back(base::async::spawn(world.io, "test", [this]() -> asio::awaitable<void> {
    while (true) {
      const auto executor = co_await asio::this_coro::executor;
      base::clock::Timer tick(executor, 100ms);
      auto waiting = tick.async_wait(asio::use_awaitable);
      co_await std::move(waiting);
      if (ticking) flow->expire_join_requests();
    }
  }));
}

inline void JoinNode::add_link(AuthenticatedLink link, std::optional<PeerMessage> first) {
  // The link's writer sends the first message before anything else.
  if (first && confirms) {
    auto* send = link.send.get();
    tasks.push_back(
        base::async::spawn(world.io, "test", [send, message = *first]() -> asio::awaitable<void> {
          auto writing = transport::streams::write_message(*send, message);
          (void)co_await std::move(writing);
        }));
  }
  first_messages.push_back(std::move(first));
  links.push_back(std::move(link));
}

}  // namespace quillmere::mesh::testing
