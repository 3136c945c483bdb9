#pragma once
// Two or more join flows on the in-memory transport, driven in virtual time: each Node has its
// own replica, endpoint and JoinFlow; a small host stands in for the connection manager. The
// bodies are compiled once, in joining_fixture.cpp.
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
  ~JoinWorld();

  // Answers from `hosts`; a host of `hanging_hosts` is never answered.
  Resolver resolver();

  // A Node on the memory network at 127.0.0.1:port; `cert` names its certificate (by default its
  // id), so two Nodes can share an id or a certificate.
  JoinNode& add(std::string id, std::uint16_t port, std::optional<std::string> cert = std::nullopt);

  void settle() { base::clock::run_ready(io); }
  void advance(base::clock::Duration d) { base::clock::advance(io, d); }

  // Advances in 10 ms steps until `done` holds; false when `limit` passed first.
  bool run_until(const std::function<bool()>& done, base::clock::Duration limit = 30s);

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

}  // namespace quillmere::mesh::testing
