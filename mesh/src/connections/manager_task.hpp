#pragma once
// The connection manager task: the one owner of every Mesh link of a running Node. Its select
// loop (manager.cpp) takes the connections other Nodes open, the events of its own tasks, the
// commands of the Connections handle, the replica's changes and views, and the deadline of its
// timed work (join request expiry, the discovery poll, dials), and hands each to the part that
// owns it: the sessions, the dialer, register synchronisation, arrangement requests, the join
// flow and LAN discovery. Routing of link events is in manager_events.cpp, the
// commands in manager_commands.cpp.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connections/arrangements.hpp"
#include "connections/commands.hpp"
#include "connections/dialer.hpp"
#include "connections/join_host.hpp"
#include "connections/manager_context.hpp"
#include "connections/register_sync.hpp"
#include "connections/sessions.hpp"
#include "joining/join_flow.hpp"
#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/async/watch.hpp"
#include "quillmere/mesh/connections.hpp"
#include "quillmere/mesh/discovery.hpp"

namespace quillmere::mesh {

struct ManagerChannels {
  base::async::Receiver<ManagerCommand> commands;
  base::async::Sender<ManagerCommand> own_commands;  // keeps the command source open while running
  base::async::Sender<MeshEvent> mesh_events;
  base::async::BoundedSender<mesh_event::Copy> copies;
  base::async::Sender<MeshEvent> clipboard_events;
  base::async::Receiver<bool> stop;
  std::shared_ptr<Links> links;
  std::shared_ptr<ConnectionInfo> info;
  base::async::Watch<std::set<std::string>> connected;
  base::async::Watch<std::uint64_t> caught_up;
  std::shared_ptr<ManagerShared> shared;
};

class ManagerTask {
 public:
  ManagerTask(ManagerStart start, ManagerChannels channels);

  asio::awaitable<void> run();

  base::async::WatchReceiver<JoinStatus> join_status() const { return join_->status(); }
  base::async::WatchReceiver<std::vector<PendingJoin>> join_requests() const {
    return join_->pending();
  }
  base::async::WatchReceiver<DiscoveredNodes> discovered() const { return discovery_.subscribe(); }

 private:
  ManagerTask(
      ManagerStart start, ManagerChannels channels,
      std::pair<base::async::Sender<LinkEvent>, base::async::Receiver<LinkEvent>> link_events);

  void start_accept_pump();
  void start_accept(std::shared_ptr<transport::Connection> connection);
  // The timed work: runs what is due and sets next_due_ to when more of it will be.
  Step run_timed_work();
  Step on_view();

  // manager_events.cpp
  Step handle_event(LinkEvent event);
  Step on(link_event::Linked& e);
  Step on(link_event::SelfAddresses& e);
  Step on(link_event::Message& e);
  Step route_message(link_event::Message& e);
  Step on(link_event::Closed& e);
  Step on(link_event::JoinRequest& e);
  Step on(link_event::JoinProgress& e);
  Step on(link_event::JoinEnded& e);
  Step on(link_event::JoinWithdrawn& e);
  Step on(link_event::JoinLinkReady& e);

  // manager_commands.cpp
  Step handle_command(ManagerCommand cmd);
  Step on_command(command::Request& c);
  Step on_command(command::Respond& c);
  Step on_command(command::BlockLink& c);
  Step on_command(command::LeaveMesh& c);
  Step on_command(command::JoinMesh& c);
  Step on_command(command::CancelJoin& c);
  Step on_command(command::DecideJoin& c);
  Step on_command(command::SetDiscovery& c);

  asio::awaitable<void> shutdown();

  base::async::Receiver<LinkEvent> link_rx_;
  ManagerContext context_;
  base::async::Receiver<ManagerCommand> commands_;
  base::async::Sender<ManagerCommand> own_commands_;
  base::async::Receiver<bool> stop_;
  std::shared_ptr<ManagerShared> shared_;
  base::async::WatchReceiver<std::shared_ptr<const ReplicaView>> views_;
  std::optional<base::async::Sender<std::shared_ptr<transport::Connection>>> incoming_tx_;
  std::optional<base::async::Receiver<std::shared_ptr<transport::Connection>>> incoming_rx_;
  base::async::Task accept_pump_;
  MdnsDiscovery discovery_;
  LinkSessions sessions_;
  Dialer dialer_;
  RegisterSync sync_;
  ArrangeRequests arrangements_;
  ManagerJoinHost join_host_;
  std::optional<JoinFlow> join_;
  std::optional<base::clock::TimePoint> next_due_;
};

}  // namespace quillmere::mesh
