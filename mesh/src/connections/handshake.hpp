#pragma once
// The handshake that starts every connection between two Nodes, on the connection's first
// bidirectional stream: the dialer sends its Hello, the acceptor judges it and answers with its
// own Hello only when it admits the dialer; the dialer then judges the acceptor's Hello by the
// same rules. A Node is admitted when the protocol versions agree and its NodeId names an active
// member whose recorded certificate fingerprint is the one it presented.
//
// On an accepted connection the first message may instead be a join request from a computer
// that is not a member yet; it is handed over unanswered.
//
// The handshake never closes the connection and has no time limit of its own: the callers bound
// it (10 s) and close the connection with the failure text.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillmere/base/socket_addr.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/protocol/messages.hpp"
#include "quillmere/transport/identity.hpp"
#include "quillmere/transport/transport.hpp"

namespace quillmere::mesh {

// A link whose peer was admitted: what add_link takes.
struct AuthenticatedLink {
  std::unique_ptr<transport::SendStream> send;
  std::string peer;       // the peer's NodeId
  std::string dialed_by;  // the NodeId of the Node that opened the connection
  base::SocketAddr remote;
  std::unique_ptr<transport::RecvStream> recv;
  std::shared_ptr<transport::Connection> connection;
};

namespace handshake {

enum class Side { Dialing, Accepting };

inline constexpr std::string_view timed_out_text = "The handshake timed out";

struct Admitted {
  AuthenticatedLink link;
  std::optional<transport::endpoint::Fingerprint> fingerprint;
};

struct JoinRequestArrived {
  protocol::messages::JoinRequest request;
  transport::BiStream streams;
  std::shared_ptr<transport::Connection> connection;
  base::SocketAddr remote;
  std::optional<transport::endpoint::Fingerprint> fingerprint;
};

struct Failed {
  std::string text;
  // The handshake stream, kept until the caller has closed the connection: dropped first, it
  // would reach the peer as a stream reset before the close that carries the reason.
  transport::BiStream streams;
};

using Outcome = std::variant<Admitted, JoinRequestArrived, Failed>;

// `side` says whether this Node opened the connection.
asio::awaitable<Outcome> perform(std::shared_ptr<transport::Connection> connection, Side side,
                                 std::string own_node_id, std::shared_ptr<Replica> replica);

// Success, or the refusal text.
std::optional<std::string> verify_peer_membership(
    std::string_view own_node_id, const ReplicaView& view, std::string_view peer,
    const std::optional<transport::endpoint::Fingerprint>& fingerprint);

// The text a refusal or another end of the connection leaves for the logs: the reason the
// closing side gave, or the description of how it ended.
std::string close_text(const transport::CloseInfo& close);

}  // namespace handshake

// The first Member of the view with that NodeId that is not removed.
const Member* find_active_member(const ReplicaView& view, std::string_view node);
const Member* find_member(const ReplicaView& view, std::string_view node);

}  // namespace quillmere::mesh
