// The Connections handle: each command goes to the manager task with a one-shot reply slot.
#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "connections/commands.hpp"
#include "connections/links.hpp"
#include "quillmere/mesh/connections.hpp"

namespace quillmere::mesh {

std::string ConnectionsError::text() const {
  switch (kind) {
    case Kind::NodeStopped:
      return std::string(node_stopped_text);
    case Kind::NotConnected:
      return fmt::format("{} is not connected", subject);
    case Kind::CouldNotLeave:
    case Kind::DiscoveryNotStarted:
    case Kind::FailedWhileRunning:
      return subject;
  }
  return subject;
}

Connections::Connections(std::shared_ptr<ManagerShared> shared, std::shared_ptr<Links> links,
                         std::shared_ptr<ConnectionInfo> info,
                         base::async::WatchReceiver<std::set<std::string>> connected,
                         base::async::WatchReceiver<std::uint64_t> caught_up,
                         base::async::Receiver<MeshEvent> events, ClipboardChannels clipboard,
                         base::async::WatchReceiver<JoinStatus> join_status,
                         base::async::WatchReceiver<std::vector<PendingJoin>> join_requests,
                         base::async::WatchReceiver<DiscoveredNodes> discovered,
                         base::async::Sender<bool> stop, base::async::Task task)
    : links(std::move(links)),
      info(std::move(info)),
      connected(std::move(connected)),
      caught_up(std::move(caught_up)),
      events(std::move(events)),
      clipboard(std::move(clipboard)),
      join_status(std::move(join_status)),
      join_requests(std::move(join_requests)),
      discovered(std::move(discovered)),
      shared_(std::move(shared)),
      stop_(std::move(stop)),
      task_(std::move(task)) {}

Connections::~Connections() = default;

asio::awaitable<std::expected<void, ConnectionsError>> Connections::shutdown() {
  if (stop_) {
    (void)stop_->send(true);
    stop_.reset();
  }
  auto joining = task_.join();
  auto outcome = co_await std::move(joining);  // a failed task is waited for the same way
  (void)outcome;
  std::lock_guard lock(shared_->mutex);
  if (shared_->failure) {
    co_return std::unexpected(ConnectionsError{ConnectionsError::Kind::FailedWhileRunning,
                                               base::sync::text(*shared_->failure)});
  }
  co_return std::expected<void, ConnectionsError>{};
}

namespace {

// Sends a command with a fresh reply slot and waits for the answer; nothing when the manager
// stopped or dropped the slot.
template <class T, class Make>
asio::awaitable<std::optional<T>> ask_manager(ManagerShared& shared, Make make) {
  auto [tx, rx] = reply_slot<T>();
  if (!shared.commands.send(ManagerCommand{make(std::move(tx))})) co_return std::nullopt;
  auto reply = co_await rx.recv();
  if (!reply) co_return std::nullopt;
  co_return std::move(*reply);
}

JoinFailure join_node_stopped() {
  return JoinFailure{JoinCode::JoinFailed, std::string(node_stopped_text)};
}

std::unexpected<ConnectionsError> node_stopped() {
  return std::unexpected(ConnectionsError{ConnectionsError::Kind::NodeStopped, {}});
}

}  // namespace

asio::awaitable<bool> Connections::block_link(std::string node, bool blocked) const {
  auto reply = co_await ask_manager<bool>(*shared_, [&](ReplySlot<bool> slot) {
    return command::BlockLink{std::move(node), blocked, std::move(slot)};
  });
  co_return reply.value_or(false);
}

asio::awaitable<ArrangeResult> Connections::request(
    std::string target, protocol::messages::ArrangeRequest arrangement) const {
  auto reply = co_await ask_manager<ArrangeResult>(*shared_, [&](ReplySlot<ArrangeResult> slot) {
    return command::Request{std::move(target), std::move(arrangement), std::move(slot)};
  });
  co_return reply.value_or(node_stopped());
}

asio::awaitable<std::expected<void, JoinFailure>> Connections::request(std::uint64_t join_request,
                                                                       bool approve) const {
  using Reply = std::expected<void, JoinFailure>;
  auto reply = co_await ask_manager<Reply>(*shared_, [&](ReplySlot<Reply> slot) {
    return command::DecideJoin{join_request, approve, std::move(slot)};
  });
  co_return reply.value_or(std::unexpected(join_node_stopped()));
}

asio::awaitable<std::expected<JoinWaiting, JoinFailure>> Connections::join_mesh(
    JoinTarget target) const {
  using Reply = std::expected<JoinWaiting, JoinFailure>;
  auto reply = co_await ask_manager<Reply>(*shared_, [&](ReplySlot<Reply> slot) {
    return command::JoinMesh{std::move(target), std::move(slot)};
  });
  co_return reply.value_or(std::unexpected(join_node_stopped()));
}

asio::awaitable<bool> Connections::cancel_join() const {
  auto reply = co_await ask_manager<bool>(
      *shared_, [](ReplySlot<bool> slot) { return command::CancelJoin{std::move(slot)}; });
  co_return reply.value_or(false);
}

asio::awaitable<std::expected<void, ConnectionsError>> Connections::leave_mesh() const {
  using Reply = std::expected<void, ConnectionsError>;
  auto reply = co_await ask_manager<Reply>(
      *shared_, [](ReplySlot<Reply> slot) { return command::LeaveMesh{std::move(slot)}; });
  co_return reply.value_or(node_stopped());
}

asio::awaitable<std::expected<void, ConnectionsError>> Connections::set_discovery(
    std::shared_ptr<MdnsBackendFactory> factory) const {
  using Reply = std::expected<void, ConnectionsError>;
  auto reply = co_await ask_manager<Reply>(*shared_, [&](ReplySlot<Reply> slot) {
    return command::SetDiscovery{std::move(factory), std::move(slot)};
  });
  co_return reply.value_or(node_stopped());
}

}  // namespace quillmere::mesh
