#include "connections/link_tasks.hpp"

#include <optional>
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

asio::awaitable<void> write_link(std::unique_ptr<transport::SendStream> send,
                                 base::async::Receiver<OutgoingItem> queue,
                                 std::shared_ptr<transport::Connection> connection) {
  std::optional<OutgoingItem> next;
  while (true) {
    if (!next) {
      auto item = co_await queue.recv();
      if (!item) co_return;
      next = std::move(*item);
    }
    if (auto* close = std::get_if<CloseLink>(&*next)) {
      const std::string reason = close->reason;
      auto finished = co_await send->finish();
      if (finished) {
        auto acknowledging = base::async::within(close_wait, send->acknowledged());
        auto acknowledged = co_await std::move(acknowledging);
        (void)acknowledged;
      }
      connection->close(close_ordinary, reason);
      co_return;
    }
    transport::streams::MessageBatch batch;
    bool encoded = true;
    while (next && std::holds_alternative<PeerMessage>(*next)) {
      if (!batch.add(std::get<PeerMessage>(*next))) {
        encoded = false;
        break;
      }
      next.reset();
      if (batch.size() >= coalesce_bytes) break;
      if (auto more = queue.try_recv()) next = std::move(*more);
    }
    if (!encoded) {
      connection->close(close_ordinary, could_not_send_reason);
      co_return;
    }
    auto writing = transport::streams::write_batch(*send, batch);
    auto limited = base::async::within(write_limit, std::move(writing));
    auto written = co_await std::move(limited);
    if (!written || !*written) {
      connection->close(close_ordinary, could_not_send_reason);
      co_return;
    }
  }
}

asio::awaitable<void> read_link(std::unique_ptr<transport::RecvStream> recv, std::string peer,
                                std::uint64_t id, base::async::Sender<LinkEvent> events,
                                std::shared_ptr<transport::Connection> connection) {
  std::string reason;
  while (true) {
    auto message = co_await transport::streams::read_message(*recv);
    if (!message) {
      reason = message.error().text();
      break;
    }
    if (!events.send(LinkEvent(link_event::Message{id, peer, std::move(*message)}))) {
      reason = std::string(node_stopped_reason);
      break;
    }
  }
  if (auto close = connection->close_reason()) reason = handshake::close_text(*close);
  (void)events.send(LinkEvent(link_event::Closed{id, peer, std::move(reason)}));
}

}  // namespace

LinkTasks spawn_link_tasks(const asio::any_io_executor& executor, AuthenticatedLink& link,
                           std::uint64_t id, const base::async::Sender<LinkEvent>& events,
                           const base::async::BoundedSender<mesh_event::Copy>& copies) {
  auto [queue_tx, queue_rx] = base::async::channel<OutgoingItem>();
  SpawnedRelay relay = spawn_link_relay(executor, link.connection);

  std::vector<base::async::Task> tasks;
  tasks.push_back(base::async::spawn(
      executor, std::string(targets::manager),
      [send = std::move(link.send), rx = std::move(queue_rx),
       connection = link.connection]() mutable -> asio::awaitable<void> {
        auto writing = write_link(std::move(send), std::move(rx), std::move(connection));
        co_await std::move(writing);
      }));
  tasks.push_back(
      base::async::spawn(executor, std::string(targets::manager),
                         [recv = std::move(link.recv), peer = link.peer, id, events = events,
                          connection = link.connection]() mutable -> asio::awaitable<void> {
                           auto reading = read_link(std::move(recv), std::move(peer), id,
                                                    std::move(events), std::move(connection));
                           co_await std::move(reading);
                         }));
  tasks.push_back(base::async::spawn(
      executor, std::string(targets::manager),
      [rx = std::move(relay.incoming), peer = link.peer,
       copies = copies]() mutable -> asio::awaitable<void> {
        while (true) {
          auto copy = co_await rx.recv();
          if (!copy) co_return;
          auto forwarding = copies.send(mesh_event::Copy{peer, std::move(*copy)});
          auto forwarded = co_await std::move(forwarding);
          if (!forwarded) co_return;
        }
      }));
  return LinkTasks{std::move(tasks), std::move(queue_tx), std::move(relay.relay)};
}

}  // namespace quillmere::mesh
