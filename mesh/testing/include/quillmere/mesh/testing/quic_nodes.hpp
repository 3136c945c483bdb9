#pragma once
// Nodes with a connection manager over real QUIC on 127.0.0.1, on a thread pool in real time: for
// the QUIC tests of the manager and the link benchmarks.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quillmere/base/testing/thread_pool.hpp"
#include "quillmere/mesh/connections.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/mesh/testing/connections_support.hpp"
#include "quillmere/transport/quic_endpoint.hpp"

namespace quillmere::mesh::testing {

using base::testing::ThreadPool;

struct QuicNode {
  std::string id;
  transport::NodeIdentity identity;
  base::SocketAddr address;
  std::shared_ptr<transport::Endpoint> endpoint;
  std::shared_ptr<Replica> replica;
  std::optional<Connections> connections;
};

// Polls `done` every `poll` until it holds (true) or `limit` passed (false).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20),
                       std::chrono::microseconds poll = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

inline std::shared_ptr<transport::Endpoint> bind(ThreadPool& pool,
                                                 const transport::NodeIdentity& identity,
                                                 base::SocketAddr at) {
  // A port given up a moment ago may still be held while its last connections finish.
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto bound = transport::endpoint::bind(pool.io.get_executor(), identity, at);
    if (bound) return bound->endpoint;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("could not bind");
}

// Starts the node's manager on its endpoint, with no interface addresses of its own.
inline void start(ThreadPool& pool, QuicNode& n) {
  n.connections.emplace(ConnectionManager::start(ManagerStart{
      pool.io.get_executor(), n.endpoint, fingerprint_of(n.identity), n.endpoint->local_address(),
      n.replica, [] { return std::vector<base::SocketAddr>{}; }}));
}

// Shuts the manager down and gives up the endpoint.
inline void stop(ThreadPool& pool, QuicNode& n) {
  pool.run(n.connections->shutdown());
  n.connections.reset();
  n.endpoint.reset();
}

}  // namespace quillmere::mesh::testing
