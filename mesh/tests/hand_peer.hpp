#pragma once
// A peer driven by hand on the in-memory transport, for the link tests: its own endpoint and one
// connection to a manager, over which the test writes frames and messages itself. Compiled once,
// in hand_peer.cpp.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quillmere/mesh/testing/connections_support.hpp"

namespace quillmere::mesh::testing {

Peer peer(const std::string& id, std::uint16_t port);

// A peer driven by the test: its own endpoint and one connection to a manager.
struct HandPeer {
  std::shared_ptr<transport::Endpoint> endpoint;
  std::shared_ptr<transport::Connection> connection;
  transport::BiStream stream;
};

// Connects from `from` to `to` with `identity`; the endpoint is kept by `mesh`.
HandPeer dial(MemoryMesh& mesh, const transport::NodeIdentity& identity, base::SocketAddr from,
              base::SocketAddr to);

// Opens the peer's stream and writes one raw frame on it.
asio::awaitable<transport::Result<void>> open_and_send(HandPeer& p,
                                                       std::vector<std::uint8_t> frame);

std::vector<std::uint8_t> frame_of(const PeerMessage& m);

asio::awaitable<bool> send_message(HandPeer& p, PeerMessage m);

// Sends a Copy on a clipboard stream of its own.
asio::awaitable<bool> send_copy(std::shared_ptr<transport::Connection> connection);

}  // namespace quillmere::mesh::testing
