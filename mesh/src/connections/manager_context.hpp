#pragma once
// What every part of the connection manager shares: who this Node is, its endpoint and replica,
// the link tables, this computer's addresses, and the channels to the Node and from the manager's
// own tasks. It belongs to the manager task and is used only there.

#include <asio/any_io_executor.hpp>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "connections/link_events.hpp"
#include "connections/links.hpp"
#include "connections/local_addresses.hpp"
#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/failure.hpp"
#include "quillmere/base/sync/named_mutex.hpp"
#include "quillmere/mesh/connections.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/transport/identity.hpp"
#include "quillmere/transport/transport.hpp"

namespace quillmere::mesh {

struct ManagerContext {
  asio::any_io_executor executor;
  std::string own_id;
  transport::endpoint::Fingerprint fingerprint;
  std::shared_ptr<transport::Endpoint> endpoint;
  std::shared_ptr<Replica> replica;
  std::shared_ptr<Links> links;
  std::shared_ptr<ConnectionInfo> info;
  LocalAddresses local;
  base::async::Sender<LinkEvent> link_events;  // from the manager's own tasks to the manager
  base::async::Sender<MeshEvent> mesh_events;  // to the Node
  // To the Node's clipboard relay: Copies (from each link's Copy forwarder), clipboard messages
  // and links that came up.
  base::async::BoundedSender<mesh_event::Copy> copies;
  base::async::Sender<MeshEvent> clipboard_events;

  void emit(MeshEvent event) { (void)mesh_events.send(std::move(event)); }
  void emit_clipboard(MeshEvent event) { (void)clipboard_events.send(std::move(event)); }
};

// What a step of the manager leaves behind: a poisoned table lock ends the manager, which has then
// failed while running.
using Step = std::expected<void, base::sync::LockError>;

}  // namespace quillmere::mesh
