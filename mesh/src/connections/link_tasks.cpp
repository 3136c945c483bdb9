#include "connections/link_tasks.hpp"

#include <asio/this_coro.hpp>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "connections/log_targets.hpp"
#include "quillmere/base/async/time_limit.hpp"
#include "quillmere/mesh/connections.hpp"
#include "quillmere/transport/streams.hpp"

namespace quillmere::mesh {

using namespace std::chrono_literals;

namespace {

constexpr base::clock::Duration write_limit = 3s;
constexpr base::clock::Duration close_wait = 1s;

// Messages already waiting behind the first are written together with it in one stream write, up
// to this many bytes.
constexpr std::size_t coalesce_bytes = 256 * 1024;

// Writes `bytes` onto the link's stream: at once when the stream takes them all, otherwise
// within the write limit on the link's one timer, which only a write that has to wait arms.
asio::awaitable<bool> write_limited(transport::SendStream& stream, base::clock::Timer& limit,
                                    std::span<const std::uint8_t> bytes) {
  auto taken = stream.try_write(bytes);
  if (!taken) co_return false;
  if (*taken == bytes.size()) co_return true;
  auto writing = stream.write_all(bytes.subspan(*taken));
  auto limited = base::async::within(limit, write_limit, std::move(writing));
  auto written = co_await std::move(limited);
  co_return written&&* written;
}

asio::awaitable<void> write_link(std::shared_ptr<LinkOutput> output,
                                 base::async::Receiver<OutgoingItem> queue,
                                 std::shared_ptr<transport::Connection> connection) {
  auto executor = co_await asio::this_coro::executor;
  base::clock::Timer limit(executor);
  transport::SendStream& send = output->stream();
  std::optional<OutgoingItem> next;
  while (true) {
    if (!next) {
      auto item = co_await queue.recv();
      if (!item) co_return;
      next = std::move(*item);
    }
    if (auto* close = std::get_if<CloseLink>(&*next)) {
      const std::string reason = close->reason;
      // The connection's close discards stream data still in flight: the stream is finished and
      // its end acknowledged (briefly waited for) first, so the peer reads every message sent.
      auto finished = co_await send.finish();
      if (finished) {
        auto acknowledging = base::async::within(close_wait, send.acknowledged());
        auto acknowledged = co_await std::move(acknowledging);
        (void)acknowledged;
      }
      connection->close(close_ordinary, reason);
      co_return;
    }
    // Messages and bytes already encoded leave together, in their order, up to coalesce_bytes.
    transport::streams::MessageBatch batch;
    std::size_t items = 0;
    bool encoded = true;
    while (next && !std::holds_alternative<CloseLink>(*next)) {
      if (auto* unsent = std::get_if<UnsentBytes>(&*next)) {
        batch.append_encoded(unsent->bytes);
      } else if (!batch.add(std::get<PeerMessage>(*next))) {
        encoded = false;
        break;
      }
      next.reset();
      ++items;
      if (batch.size() >= coalesce_bytes) break;
      if (auto more = queue.try_recv()) next = std::move(*more);
    }
    if (!encoded) {
      connection->close(close_ordinary, could_not_send_reason);
      co_return;
    }
    auto writing = write_limited(send, limit, batch.bytes());
    auto written = co_await std::move(writing);
    if (!written) {
      connection->close(close_ordinary, could_not_send_reason);
      co_return;
    }
    output->written(items);
  }
}

asio::awaitable<void> read_link(std::unique_ptr<transport::RecvStream> recv, std::string peer,
                                std::uint64_t id, std::shared_ptr<LinkRoute> route,
                                base::async::Sender<LinkEvent> events,
                                std::shared_ptr<transport::Connection> connection) {
  std::string reason;
  while (true) {
    auto message = co_await transport::streams::read_message(*recv);
    if (!message) {
      reason = message.error().text();
      break;
    }
    if (!route->hand_on(std::move(*message), events)) {
      reason = std::string(node_stopped_reason);
      break;
    }
  }
  if (auto close = connection->close_reason()) reason = handshake::close_text(*close);
  (void)events.send(LinkEvent(link_event::Closed{id, peer, std::move(reason)}));
}

}  // namespace

Destination destination(const PeerMessage& message) {
  switch (message.index()) {
    case 0:   // Hello
    case 1:   // RegisterDigest
    case 2:   // Registers
    case 15:  // ArrangeRequest
    case 16:  // ArrangeReply
      return Destination::Manager;
    case 8:   // Reserved8
    case 9:   // CopyNotice
    case 30:  // CopyOwner
      return Destination::Clipboard;
    default:
      return Destination::Node;
  }
}

LinkRoute::LinkRoute(std::uint64_t link, std::string peer, base::async::Sender<MeshEvent> node,
                     base::async::Sender<MeshEvent> clipboard)
    : link_(link),
      peer_(std::move(peer)),
      node_(std::move(node)),
      clipboard_(std::move(clipboard)) {}

bool LinkRoute::hand_on(PeerMessage message, base::async::Sender<LinkEvent>& manager) {
  // A waiting Node task takes the message on this thread once the route's lock is let go (a
  // Pointer becomes its insertion here), instead of another thread of the loop being woken for
  // it while this one goes back to its wait; the reader holds nothing then, and reads on after.
  base::async::Wakeups wake(base::async::Resume::InPlace);
  {
    std::lock_guard lock(mutex_);
    if (ended_) return true;  // a stale link: the manager would drop it too
    const Destination to = destination(message);
    // Straight to its destination only while nothing of this link is still with the manager: a
    // later message must not overtake an earlier one.
    if (admitted_ && with_manager_ == 0 && to != Destination::Manager) {
      auto& events = to == Destination::Clipboard ? clipboard_ : node_;
      (void)events.send(MeshEvent(mesh_event::Message{peer_, std::move(message)}), wake);
      return true;
    }
    ++with_manager_;
  }
  // Alone on its link, this reader keeps its own order on the manager's channel without the lock.
  return manager
      .send(LinkEvent(link_event::Message{link_, peer_, std::move(message), shared_from_this()}))
      .has_value();
}

void LinkRoute::handled() {
  std::lock_guard lock(mutex_);
  if (with_manager_ > 0) --with_manager_;
}

void LinkRoute::admit() {
  std::lock_guard lock(mutex_);
  admitted_ = true;
}

void LinkRoute::end(const std::function<void()>& last) {
  std::lock_guard lock(mutex_);
  ended_ = true;
  if (last) last();
}

LinkTasks spawn_link_tasks(const asio::any_io_executor& executor, AuthenticatedLink& link,
                           std::uint64_t id, const LinkSinks& sinks) {
  auto [queue_tx, queue_rx] = base::async::channel<OutgoingItem>();
  auto output = std::make_shared<LinkOutput>(
      std::shared_ptr<transport::SendStream>(std::move(link.send)), std::move(queue_tx));
  auto route = std::make_shared<LinkRoute>(id, link.peer, sinks.node, sinks.clipboard);
  SpawnedRelay relay = spawn_link_relay(executor, link.connection);

  std::vector<base::async::Task> tasks;
  tasks.push_back(base::async::spawn(
      executor, std::string(targets::manager),
      [output, rx = std::move(queue_rx),
       connection = link.connection]() mutable -> asio::awaitable<void> {
        auto writing = write_link(std::move(output), std::move(rx), std::move(connection));
        co_await std::move(writing);
      }));
  tasks.push_back(base::async::spawn(
      executor, std::string(targets::manager),
      [recv = std::move(link.recv), peer = link.peer, id, route, events = sinks.manager,
       connection = link.connection]() mutable -> asio::awaitable<void> {
        auto reading = read_link(std::move(recv), std::move(peer), id, std::move(route),
                                 std::move(events), std::move(connection));
        co_await std::move(reading);
      }));
  tasks.push_back(base::async::spawn(
      executor, std::string(targets::manager),
      [rx = std::move(relay.incoming), peer = link.peer,
       copies = sinks.copies]() mutable -> asio::awaitable<void> {
        while (true) {
          auto copy = co_await rx.recv();
          if (!copy) co_return;
          auto forwarding = copies.send(mesh_event::Copy{peer, std::move(*copy)});
          auto forwarded = co_await std::move(forwarding);
          if (!forwarded) co_return;
        }
      }));
  return LinkTasks{std::move(tasks), std::move(output), std::move(relay.relay), std::move(route)};
}

}  // namespace quillmere::mesh
