#pragma once
// Shared pieces of the connection manager tests: Mesh members made from identities, and a Mesh
// of managers on the in-memory transport driven in virtual time.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/base/clock.hpp"
#include "quillmere/mesh/connections.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/transport/identity.hpp"
#include "quillmere/transport/streams.hpp"
#include "quillmere/transport/testing/memory_transport.hpp"

namespace quillmere::mesh::testing {

using namespace std::chrono_literals;

struct Peer {
  std::string id;
  transport::NodeIdentity identity;
  base::SocketAddr address;
  std::vector<base::SocketAddr> addresses;  // recorded in the Member entry; empty: {address}
};

inline base::SocketAddr local(std::uint16_t port) {
  return base::SocketAddr::v4({127, 0, 0, 1}, port);
}

// The in-memory transport presents `cert_der` as the certificate; any bytes do.
inline transport::NodeIdentity memory_identity(std::string_view id) {
  std::string text = "certificate of " + std::string(id);
  return transport::NodeIdentity{std::vector<std::uint8_t>(text.begin(), text.end()), {}};
}

inline transport::endpoint::Fingerprint fingerprint_of(const transport::NodeIdentity& identity) {
  return transport::endpoint::Fingerprint::of_certificate(identity.cert_der);
}

inline Register member_entry(const Peer& peer, std::uint64_t counter = 1) {
  Member m;
  m.node_id = peer.id;
  m.display_name = peer.id;
  m.fingerprint = fingerprint_of(peer.identity).bytes;
  m.addresses =
      peer.addresses.empty() ? std::vector<base::SocketAddr>{peer.address} : peer.addresses;
  m.admitted = Version{counter, peer.id};
  return Register{RegisterKey::member(peer.id), RegisterValue::member(std::move(m)),
                  Version{counter, peer.id}};
}

inline RegisterMap members_map(const std::vector<Peer>& peers) {
  RegisterMap map;
  for (const Peer& p : peers) map.insert_or_assign(RegisterKey::member(p.id), member_entry(p));
  return map;
}

inline RegisterMap register_map(Replica& replica) {
  RegisterMap map;
  for (auto& reg : replica.registers_newer_than(RegisterDigest{}))
    map.insert_or_assign(reg.key, reg);
  return map;
}

// Writes one Screen register of `node` as a local change.
inline void write_screen(Replica& replica, const std::string& id, const std::string& node,
                         double x) {
  domain::Screen s = domain::Screen::new_assumed(node, x, 0);
  s.id = id;
  s.width = 600;
  s.height = 400;
  auto written = replica.write_register(replica.lock(), RegisterKey::screen(id),
                                        RegisterValue::screen(ScreenEntry{s, true, false, x}));
  if (!written) throw std::runtime_error(written.error().text());
}

// Managers on one in-memory network, in virtual time; the test thread runs everything.
class MemoryMesh {
 public:
  struct Node {
    Peer peer;
    std::shared_ptr<Replica> replica;
    std::shared_ptr<transport::Endpoint> endpoint;
    std::optional<Connections> connections;
    std::vector<MeshEvent> events;
    InterfaceAddresses interfaces = [] { return std::vector<base::SocketAddr>{}; };
  };

  base::clock::VirtualTime virtual_time;  // first: before any timer
  transport::testing::MemoryNetwork net;
  asio::io_context io;
  std::map<std::string, Node> nodes;

  MemoryMesh() = default;
  MemoryMesh(const MemoryMesh&) = delete;
  MemoryMesh& operator=(const MemoryMesh&) = delete;
  // Every manager is stopped and every task has ended before the io_context goes away.
  ~MemoryMesh() {
    for (auto& [id, n] : nodes) {
      if (!n.connections) continue;
      try {
        stop(id);
      } catch (...) {
      }
    }
    extra_endpoints.clear();
    base::clock::advance(io, std::chrono::seconds(30));
  }
  // Endpoints a test opened besides the managers' own.
  std::vector<std::shared_ptr<transport::Endpoint>> extra_endpoints;

  // Every peer gets a replica that lists all of them.
  void add_all(const std::vector<Peer>& peers) {
    const RegisterMap map = members_map(peers);
    for (const Peer& p : peers) {
      Node node;
      node.peer = p;
      node.replica = std::make_shared<Replica>(p.id, std::nullopt, 1, map);
      nodes.emplace(p.id, std::move(node));
    }
  }

  Node& node(const std::string& id) { return nodes.at(id); }
  Connections& manager(const std::string& id) { return *nodes.at(id).connections; }

  void start(const std::string& id) {
    Node& n = nodes.at(id);
    auto bound = net.bind(n.peer.identity, n.peer.address);
    if (!bound) throw std::runtime_error(bound.error().text());
    n.endpoint = *bound;
    n.events.clear();
    n.connections.emplace(ConnectionManager::start(
        ManagerStart{io.get_executor(), n.endpoint, fingerprint_of(n.peer.identity), n.peer.address,
                     n.replica, n.interfaces}));
  }

  void stop(const std::string& id) {
    Node& n = nodes.at(id);
    run(n.connections->shutdown());
    collect();
    n.connections.reset();
    n.endpoint.reset();
  }

  void collect() {
    for (auto& [id, n] : nodes) {
      if (!n.connections) continue;
      while (auto e = n.connections->events.try_recv()) n.events.push_back(std::move(*e));
      while (auto c = n.connections->clipboard.copies.try_recv())
        n.events.push_back(MeshEvent(std::move(*c)));
      while (auto e = n.connections->clipboard.events.try_recv()) {
        if (std::holds_alternative<mesh_event::Message>(*e)) n.events.push_back(std::move(*e));
      }
    }
  }

  void advance(base::clock::Duration d) {
    base::clock::advance(io, d);
    collect();
  }

  // Advances in 10 ms steps until `done` holds; false when `limit` passed first.
  bool run_until(const std::function<bool()>& done, base::clock::Duration limit = 30s) {
    const auto end = base::clock::Clock::now() + limit;
    base::clock::run_ready(io);
    collect();
    while (!done()) {
      if (base::clock::Clock::now() >= end) return false;
      advance(10ms);
    }
    return true;
  }

  template <class T>
  T run(asio::awaitable<T> work, base::clock::Duration limit = 60s) {
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result = std::move(value);
      done = true;
    });
    run_until([&] { return done; }, limit);
    if (failure) std::rethrow_exception(failure);
    if (!done) throw std::runtime_error("the coroutine did not finish");
    return std::move(*result);
  }

  void run(asio::awaitable<void> work, base::clock::Duration limit = 60s) {
    run(
        [](asio::awaitable<void> w) -> asio::awaitable<bool> {
          co_await std::move(w);
          co_return true;
        }(std::move(work)),
        limit);
  }

  std::set<std::string> connected(const std::string& id) { return manager(id).connected.peek(); }

  bool converged() {
    std::optional<RegisterDigest> first;
    for (auto& [id, n] : nodes) {
      RegisterDigest d = n.replica->digest();
      if (first && !(d == *first)) return false;
      first = std::move(d);
    }
    return true;
  }
};

}  // namespace quillmere::mesh::testing
