#include "connections/handshake.hpp"

#include <fmt/format.h>

#include "quillmere/transport/streams.hpp"

namespace quillmere::mesh {

const Member* find_member(const ReplicaView& view, std::string_view node) {
  for (const Member& m : view.members) {
    if (m.node_id == node) return &m;
  }
  return nullptr;
}

const Member* find_active_member(const ReplicaView& view, std::string_view node) {
  for (const Member& m : view.members) {
    if (m.node_id == node && !m.removed) return &m;
  }
  return nullptr;
}

namespace handshake {

namespace {

constexpr std::uint8_t own_version = protocol::messages::mesh_protocol_version;

std::string version_text(unsigned version) {
  return fmt::format(
      "Protocol version {} is not supported; this Node uses version {}. Update Quillmere on every "
      "Node.",
      version, own_version);
}

// The text of a failed read of the peer's first message.
std::string read_failure_text(const transport::TransportError& error,
                              const transport::Connection& connection) {
  if (const auto& frame = error.frame_error();
      frame && frame->kind == protocol::frame::FrameErrorKind::UnsupportedVersion) {
    return version_text(frame->version);
  }
  if (auto close = connection.close_reason()) {
    return fmt::format("The other Node closed the connection: {}", close_text(*close));
  }
  return error.text();
}

}  // namespace

std::string close_text(const transport::CloseInfo& close) {
  if ((close.origin == transport::CloseOrigin::Peer ||
       close.origin == transport::CloseOrigin::Local) &&
      !close.reason.empty()) {
    return close.reason;
  }
  return close.text();
}

std::optional<std::string> verify_peer_membership(
    std::string_view own_node_id, const ReplicaView& view, std::string_view peer,
    const std::optional<transport::endpoint::Fingerprint>& fingerprint) {
  if (peer == own_node_id) return fmt::format("The other Node is also named {}", peer);
  const Member* member = find_member(view, peer);
  if (member == nullptr) return fmt::format("{} is not a member of this Mesh", peer);
  if (member->removed) return fmt::format("{} was removed from this Mesh", peer);
  if (!fingerprint || fingerprint->bytes != member->fingerprint) {
    return fmt::format("{} presented a certificate that does not match its Membership entry", peer);
  }
  return std::nullopt;
}

asio::awaitable<Outcome> perform(std::shared_ptr<transport::Connection> connection, Side side,
                                 std::string own_node_id, std::shared_ptr<Replica> replica) {
  const base::SocketAddr remote = connection->remote_address();
  const std::optional<transport::endpoint::Fingerprint> fingerprint =
      transport::endpoint::peer_fingerprint(*connection);

  transport::BiStream stream;
  if (side == Side::Dialing) {
    auto opened = co_await connection->open_bi();
    if (!opened) co_return Failed{opened.error().text(), {}};
    stream = std::move(*opened);
    const protocol::messages::PeerMessage hello(protocol::messages::Hello{own_node_id});
    auto written = co_await transport::streams::write_message(*stream.send, hello);
    if (!written) co_return Failed{written.error().text(), std::move(stream)};
  } else {
    auto accepted = co_await connection->accept_bi();
    if (!accepted) co_return Failed{accepted.error().text(), {}};
    stream = std::move(*accepted);
  }

  auto first = co_await transport::streams::read_message(*stream.recv);
  if (!first) co_return Failed{read_failure_text(first.error(), *connection), std::move(stream)};

  std::string peer;
  if (const auto* hello = first->get_if<protocol::messages::Hello>()) {
    if (hello->version != own_version)
      co_return Failed{version_text(hello->version), std::move(stream)};
    if (!fingerprint)
      co_return Failed{fmt::format("{} presented no certificate", hello->node_id),
                       std::move(stream)};
    if (auto refusal =
            verify_peer_membership(own_node_id, *replica->view(), hello->node_id, fingerprint)) {
      co_return Failed{std::move(*refusal), std::move(stream)};
    }
    peer = hello->node_id;
  } else if (auto* request = first->get_if<protocol::messages::JoinRequest>();
             request && side == Side::Accepting) {
    if (!fingerprint)
      co_return Failed{fmt::format("{} presented no certificate", request->node_id),
                       std::move(stream)};
    co_return JoinRequestArrived{std::move(*request), std::move(stream), connection, remote,
                                 fingerprint};
  } else {
    co_return Failed{"Expected a Hello", std::move(stream)};
  }

  if (side == Side::Accepting) {
    // The acceptor speaks only to a dialer it has admitted.
    const protocol::messages::PeerMessage hello(protocol::messages::Hello{own_node_id});
    auto written = co_await transport::streams::write_message(*stream.send, hello);
    if (!written) co_return Failed{written.error().text(), std::move(stream)};
  }
  std::string dialed_by = side == Side::Dialing ? own_node_id : peer;
  co_return Admitted{
      AuthenticatedLink{std::move(stream.send), std::move(peer), std::move(dialed_by), remote,
                        std::move(stream.recv), std::move(connection)},
      fingerprint};
}

}  // namespace handshake
}  // namespace quillmere::mesh
