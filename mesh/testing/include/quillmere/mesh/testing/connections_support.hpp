#pragma once
// Shared pieces of the connection manager tests: Mesh members made from identities, and a Mesh
// of managers on the in-memory transport driven in virtual time.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/base/clock.hpp"
#include "quillmere/base/testing/kept_outcome.hpp"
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

base::SocketAddr local(std::uint16_t port);

// The in-memory transport presents `cert_der` as the certificate; any bytes do.
transport::NodeIdentity memory_identity(std::string_view id);

transport::endpoint::Fingerprint fingerprint_of(const transport::NodeIdentity& identity);

Register member_entry(const Peer& peer, std::uint64_t counter = 1);

RegisterMap members_map(const std::vector<Peer>& peers);

RegisterMap register_map(Replica& replica);

// Writes one Screen register of `node` as a local change.
void write_screen(Replica& replica, const std::string& id, const std::string& node, double x);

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
  ~MemoryMesh();
  // Endpoints a test opened besides the managers' own.
  std::vector<std::shared_ptr<transport::Endpoint>> extra_endpoints;

  // Every peer gets a replica that lists all of them.
  void add_all(const std::vector<Peer>& peers);

  Node& node(const std::string& id) { return nodes.at(id); }
  Connections& manager(const std::string& id) { return *nodes.at(id).connections; }

  void start(const std::string& id);

  void stop(const std::string& id);

  void collect();

  void advance(base::clock::Duration d);

  // Advances in 10 ms steps until `done` holds; false when `limit` passed first.
  bool run_until(const std::function<bool()>& done, base::clock::Duration limit = 30s);

  // Runs `work` to its end and gives its result.
  template <class T>
  T run(asio::awaitable<T> work, base::clock::Duration limit = 60s);

  void run(asio::awaitable<void> work, base::clock::Duration limit = 60s);

  std::set<std::string> connected(const std::string& id) { return manager(id).connected.peek(); }

  bool converged();
};

// Defined out of the class, and so not inline, for the results below to be compiled once.
template <class T>
T MemoryMesh::run(asio::awaitable<T> work, base::clock::Duration limit) {
  const auto kept = base::testing::spawn_kept(io, std::move(work));
  run_until([&] { return kept->done; }, limit);
  return kept->take();
}

// The results most tests wait for, compiled once in connections_support.cpp: spawning a
// coroutine is much of what a test source would otherwise compile for each of them.
extern template bool MemoryMesh::run(asio::awaitable<bool>, base::clock::Duration);
extern template transport::Result<void> MemoryMesh::run(asio::awaitable<transport::Result<void>>,
                                                        base::clock::Duration);
extern template transport::Result<PeerMessage> MemoryMesh::run(
    asio::awaitable<transport::Result<PeerMessage>>, base::clock::Duration);
extern template transport::CloseInfo MemoryMesh::run(asio::awaitable<transport::CloseInfo>,
                                                     base::clock::Duration);

}  // namespace quillmere::mesh::testing
