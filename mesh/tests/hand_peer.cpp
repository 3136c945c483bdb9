#include "hand_peer.hpp"

#include <stdexcept>
#include <utility>

#include "quillmere/protocol/frame.hpp"

namespace quillmere::mesh::testing {

Peer peer(const std::string& id, std::uint16_t port) {
  return Peer{id, memory_identity(id), local(port), {}};
}

HandPeer dial(MemoryMesh& mesh, const transport::NodeIdentity& identity, base::SocketAddr from,
              base::SocketAddr to) {
  HandPeer p;
  p.endpoint = *mesh.net.bind(identity, from);
  mesh.extra_endpoints.push_back(p.endpoint);
  auto connected = mesh.run(p.endpoint->connect(to));
  if (!connected) throw std::runtime_error(connected.error().text());
  p.connection = *connected;
  return p;
}

asio::awaitable<transport::Result<void>> open_and_send(HandPeer& p,
                                                       std::vector<std::uint8_t> frame) {
  auto opened = co_await p.connection->open_bi();
  if (!opened) co_return std::unexpected(opened.error());
  p.stream = std::move(*opened);
  co_return co_await transport::streams::write_frame(*p.stream.send, frame);
}

std::vector<std::uint8_t> frame_of(const PeerMessage& m) { return *protocol::frame::encode(m); }

asio::awaitable<bool> send_message(HandPeer& p, PeerMessage m) {
  auto written = co_await transport::streams::write_message(*p.stream.send, m);
  co_return written.has_value();
}

asio::awaitable<bool> send_copy(std::shared_ptr<transport::Connection> connection) {
  protocol::messages::Copy copy;
  copy.owner = "x";
  const PeerMessage message(std::move(copy));
  auto sent = co_await transport::streams::send_copy(*connection, message);
  co_return sent.has_value();
}

}  // namespace quillmere::mesh::testing
