#pragma once
// One pipe connection: reads the client's frames one at a time, answers Subscribe,
// SetCrossingPreview and the elevation gate itself, and passes every other request to the
// service in a task of its own. Replies and events reach the client only through the writer task
// and the connection's reply channel.

#include <asio/this_coro.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "admission.hpp"
#include "executor.hpp"
#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/async/watch.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/ipc/connection.hpp"
#include "quillmere/ipc/elevation.hpp"
#include "quillmere/ipc/server.hpp"
#include "quillmere/ipc/subscription.hpp"

namespace quillmere::ipc::connection {

inline constexpr std::string_view task_target = "quillmere_core::ipc::server::connection";
inline constexpr std::size_t reply_capacity = 64;

using Replies = base::async::BoundedSender<NodeFrame>;

// The requests of one connection that the service is still handling.
class InFlight {
 public:
  void add() {
    count_.modify([](std::size_t& n) { ++n; });
  }
  void done() {
    count_.modify([](std::size_t& n) { --n; });
  }
  // Waits while `limit` requests are in flight; logs the first wait of each stretch.
  asio::awaitable<void> wait_below(std::size_t limit) {
    auto receiver = count_.subscribe();
    bool logged = false;
    while (receiver.get() >= limit) {
      if (!logged) {
        base::log::warn(task_target, "a client has too many requests in flight; reading paused",
                        {base::log::field("limit", limit)});
        logged = true;
      }
      auto changed = co_await receiver.changed();
      if (!changed) co_return;
    }
  }

 private:
  base::async::Watch<std::size_t> count_{0};
};

// Handles one passed-on request and queues its reply; the reply is dropped when the connection's
// writer is gone.
inline asio::awaitable<void> dispatch(IpcRequest request,
                                      std::shared_ptr<server::PipeService> service, Replies replies,
                                      std::uint64_t id, std::shared_ptr<InFlight> in_flight) {
  struct Done {
    InFlight& in_flight;
    ~Done() { in_flight.done(); }
  } done{*in_flight};
  auto handling = service->handle_request(std::move(request));
  NodeResponse response = co_await std::move(handling);
  auto sending = replies.send(NodeFrame::reply(id, std::move(response)));
  co_await std::move(sending);
}

// The state of one connection after its first frame.
struct Connection {
  std::shared_ptr<server::PipeService> service;
  std::unique_ptr<elevation::ElevationAttachment> attachment;
  bool client_is_admin = false;
  std::optional<Replies> replies;
  base::async::Task subscription;
  std::optional<crossing_preview::PreviewSender> previews;
  std::shared_ptr<InFlight> in_flight = std::make_shared<InFlight>();
  asio::any_io_executor executor;

  // Queues a reply of this task; false when the writer is gone, which ends the connection.
  asio::awaitable<bool> reply(std::uint64_t id, NodeResponse response) {
    auto sending = replies->send(NodeFrame::reply(id, std::move(response)));
    auto sent = co_await std::move(sending);
    co_return sent.has_value();
  }

  asio::awaitable<bool> handle(RequestFrame frame) {
    const std::uint64_t id = frame.id;
    if (std::holds_alternative<request::Subscribe>(frame.request)) {
      auto replying = reply(id, payload::Ok{});
      const bool replied = co_await std::move(replying);
      if (!replied) co_return false;
      if (!subscription.valid()) {
        subscription = base::async::spawn(executor, "quillmere_core::ipc::server::subscription",
                                          subscription::run(service, attachment->cell(), *replies));
      }
      co_return true;
    }
    if (auto* preview = std::get_if<request::SetCrossingPreview>(&frame.request)) {
      if (!previews) previews = crossing_preview::start(executor, service);
      crossing_preview::submit(*previews, std::move(preview->preview));
      auto replying = reply(id, payload::Ok{});
      co_return co_await std::move(replying);
    }
    auto gate = routing::check_elevation(*attachment, client_is_admin, frame.request);
    if (auto* response = std::get_if<NodeResponse>(&gate)) {
      auto replying = reply(id, std::move(*response));
      co_return co_await std::move(replying);
    }
    if (auto* check = std::get_if<routing::AuthorizedCheck>(&gate)) {
      auto checking = elevation::check_authorized_elevation(*attachment, std::move(check->nonce),
                                                            std::move(check->authorization));
      const bool granted = co_await std::move(checking);
      auto replying =
          reply(id, granted ? NodeResponse(payload::Ok{}) : routing::elevation_refused());
      co_return co_await std::move(replying);
    }
    in_flight->add();
    base::async::spawn(executor, std::string(task_target),
                       dispatch(std::move(frame.request), service, *replies, id, in_flight));
    co_return true;
  }
};

// What a connection holds of its server: its place among the connections, the budget its
// unfinished frames are held in, how it is cut off from another thread, and when it was accepted.
struct Place {
  server::Admission::Ticket ticket;
  std::shared_ptr<FrameBudget> budget;
  std::function<void()> cut;
  base::clock::TimePoint accepted_at;
};

inline void log_dropped(const FrameRead& read) {
  if (const auto* dropped = std::get_if<Dropped>(&read)) {
    base::log::debug(task_target, "a Configurator client was cut off",
                     {base::log::field("reason", text(dropped->reason))});
  }
}

// Serves one client. `read_half` and `write_half` are two handles of the client's stream;
// `client_test` tells, once the first frame has been read, whether the client is an elevated
// administrator. The place is given back when the connection ends.
template <class Stream>
asio::awaitable<void> run(Stream read_half, Stream write_half, std::function<bool()> client_test,
                          std::shared_ptr<server::PipeService> service,
                          std::shared_ptr<elevation::ElevationRegistry> registry, Place place) {
  ReadRules rules;
  rules.budget = place.budget;
  rules.cut = place.cut;
  rules.whole_by = place.accepted_at + first_frame_limit;
  rules.stall = stall_limit;
  auto first_reading = read_frame(read_half, rules);
  auto first = co_await std::move(first_reading);
  log_dropped(first);
  auto* first_frame = std::get_if<RequestFrame>(&first);
  if (first_frame == nullptr) {
    place.ticket.release();
    co_return;
  }
  place.ticket.served();
  rules.whole_by.reset();

  Connection c;
  c.service = std::move(service);
  const asio::any_io_executor own = co_await asio::this_coro::executor;
  c.executor = ipc::detail::task_executor(own);
  c.client_is_admin = client_test();
  client_test = nullptr;
  c.attachment = elevation::attach_connection(c.executor, std::move(registry));

  auto [sender, receiver] = base::async::bounded_channel<NodeFrame>(reply_capacity);
  c.replies.emplace(std::move(sender));
  // A writer that stopped (a write failed) ends the connection at once: the client could
  // otherwise wait forever for replies that are dropped. It cuts the stream off, which fails the
  // reader's pending read; the reader does not watch the writer beside each read, which would
  // start and cancel a wait on every request.
  auto writer = base::async::spawn(c.executor, std::string(task_target),
                                   [stream = std::move(write_half), frames = std::move(receiver),
                                    cut = place.cut]() mutable -> asio::awaitable<void> {
                                     auto writing = run_writer(stream, std::move(frames));
                                     co_await std::move(writing);
                                     if (cut) cut();
                                   });

  RequestFrame frame = std::move(*first_frame);
  for (;;) {
    auto handling = c.handle(std::move(frame));
    const bool open = co_await std::move(handling);
    if (!open) break;
    auto waiting = c.in_flight->wait_below(server::max_requests_in_flight);
    co_await std::move(waiting);
    auto reading = read_frame(read_half, rules);
    FrameRead got = co_await std::move(reading);
    log_dropped(got);
    auto* next = std::get_if<RequestFrame>(&got);
    if (next == nullptr) break;
    frame = std::move(*next);
  }

  if (c.subscription.valid()) {
    c.subscription.abort();
    auto joining = c.subscription.join();
    co_await std::move(joining);
  }
  c.previews.reset();
  c.replies.reset();
  auto draining = writer.join();
  co_await std::move(draining);
  c.attachment.reset();
  // No cut-off may reach the stream once it is closed.
  place.ticket.release();
}

}  // namespace quillmere::ipc::connection
