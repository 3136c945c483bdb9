#pragma once
// Accepting connections: one task per connection another Node opened, which runs the accepting
// side of the handshake within 10 s and hands the link or the join request to the manager, or
// closes the connection with code 1 and the failure text.

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "connections/link_events.hpp"
#include "quillmere/base/async/channel.hpp"
#include "quillmere/mesh/connections.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/transport/identity.hpp"
#include "quillmere/transport/transport.hpp"

namespace quillmere::mesh::accepting {

struct AcceptTask {
  std::shared_ptr<transport::Connection> connection;
  std::string own_node_id;
  transport::endpoint::Fingerprint own_fingerprint;
  std::shared_ptr<Replica> replica;
  base::async::Sender<LinkEvent> events;
};

asio::awaitable<void> accept_incoming(AcceptTask task);

}  // namespace quillmere::mesh::accepting
