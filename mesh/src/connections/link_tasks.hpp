#pragma once
// The tasks of one admitted link: the writer that drains the link's queue onto its stream, the
// reader that hands what arrives to the Node or the manager, and the forwarder of the Copies the
// member sends.

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connections/handshake.hpp"
#include "connections/link_events.hpp"
#include "connections/links.hpp"
#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/mesh/connections.hpp"

namespace quillmere::mesh {

struct LinkTasks {
  std::vector<base::async::Task> tasks;  // writer, reader, Copy forwarder
  std::shared_ptr<LinkOutput> output;
  std::shared_ptr<LinkRelay> relay;
  std::shared_ptr<LinkRoute> route;  // not admitted yet
};

// Where a link's tasks send what they read: the manager's own events, and the Node's and its
// clipboard relay's events, which the reader feeds directly.
struct LinkSinks {
  base::async::Sender<LinkEvent> manager;
  base::async::Sender<MeshEvent> node;
  base::async::Sender<MeshEvent> clipboard;
  base::async::BoundedSender<mesh_event::Copy> copies;
};

// Starts the link's tasks; `id` tells its events apart from those of the member's earlier links.
// The link's Copies go on to `copies`, waiting there for room.
LinkTasks spawn_link_tasks(const asio::any_io_executor& executor, AuthenticatedLink& link,
                           std::uint64_t id, const LinkSinks& sinks);

}  // namespace quillmere::mesh
