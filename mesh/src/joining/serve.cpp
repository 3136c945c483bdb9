// The member's side of one join request: the tasks that answer it, wait for the decision and
// carry it out on the request's stream.

#include <asio/experimental/awaitable_operators.hpp>
#include <limits>

#include "connections/handshake.hpp"
#include "joining/join_events.hpp"
#include "joining/join_flow.hpp"
#include "quillmere/base/async/time_limit.hpp"
#include "quillmere/mesh/joining.hpp"
#include "quillmere/transport/streams.hpp"

namespace quillmere::mesh {

std::uint64_t lifetime_ms(base::clock::Duration lifetime) {
  if (lifetime <= base::clock::Duration::zero()) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(lifetime).count();
  return static_cast<std::uint64_t>(ms);
}

namespace joining {

using protocol::messages::JoinDecision;
using protocol::messages::join_decision::Approved;
using protocol::messages::join_decision::Refused;

asio::awaitable<void> send_decision(Refused refusal, transport::SendStream& send,
                                    transport::Connection& connection) {
  const std::string reason = refusal.text;
  const PeerMessage decision(JoinDecision{std::move(refusal)});
  auto writing = transport::streams::write_message(send, decision);
  auto limited_write = base::async::within(refusal_write_limit, std::move(writing));
  (void)co_await std::move(limited_write);
  // The close would discard the refusal still in flight: the stream's end is acknowledged first
  // (briefly waited for), so the asker reads why.
  auto flush = [&send]() -> asio::awaitable<void> {
    auto finished = co_await send.finish();
    if (finished) (void)co_await send.acknowledged();
  };
  auto flushing = flush();
  auto limited_flush = base::async::within(refusal_flush_limit, std::move(flushing));
  (void)co_await std::move(limited_flush);
  connection.close(close_ordinary, reason);
}

asio::awaitable<void> refuse_request(Refused refusal, std::unique_ptr<transport::SendStream> send,
                                     std::shared_ptr<transport::Connection> connection) {
  auto sending = send_decision(std::move(refusal), *send, *connection);
  co_await std::move(sending);
}

asio::awaitable<void> serve_join_request(ServeJoin serve) {
  using namespace asio::experimental::awaitable_operators;
  auto& arrival = serve.arrival;
  auto withdrawn = [&] { (void)serve.events(JoinEvent(link_event::JoinWithdrawn{serve.request})); };

  const PeerMessage answer(
      protocol::messages::JoinPending{serve.own_id, lifetime_ms(serve.join_timeout)});
  auto answering = transport::streams::write_message(*arrival.streams.send, answer);
  auto answered = co_await std::move(answering);
  if (!answered) {
    withdrawn();
    co_return;
  }

  auto verdict_arrives = serve.verdict.recv();
  auto connection_ends = arrival.connection->closed();
  auto deciding = std::move(verdict_arrives) || std::move(connection_ends);
  auto decided = co_await std::move(deciding);
  if (decided.index() == 1) {
    withdrawn();
    co_return;
  }
  auto& verdict = std::get<0>(decided);
  if (!verdict) {
    auto sending = send_decision(
        Refused{protocol::messages::JoinRefusal::Ended, std::string(join_text::member_stopped)},
        *arrival.streams.send, *arrival.connection);
    co_await std::move(sending);
    co_return;
  }
  if (verdict->has_value()) {
    auto sending = send_decision(std::move(**verdict), *arrival.streams.send, *arrival.connection);
    co_await std::move(sending);
    co_return;
  }

  auto confirm = [&]() -> asio::awaitable<bool> {
    const PeerMessage approval(JoinDecision{Approved{}});
    auto approving = transport::streams::write_message(*arrival.streams.send, approval);
    auto approved = co_await std::move(approving);
    if (!approved) co_return false;
    auto reading = transport::streams::read_message(*arrival.streams.recv);
    auto next = co_await std::move(reading);
    co_return next && next->get_if<protocol::messages::JoinConfirm>() != nullptr;
  };
  auto confirming = confirm();
  auto limited = base::async::within(confirm_limit, std::move(confirming));
  auto confirmed = co_await std::move(limited);
  if (!confirmed || !*confirmed) {
    withdrawn();
    co_return;
  }
  AuthenticatedLink link{std::move(arrival.streams.send), arrival.request.node_id,
                         arrival.request.node_id,         arrival.remote,
                         std::move(arrival.streams.recv), arrival.connection};
  (void)serve.events(JoinEvent(link_event::JoinLinkReady{serve.request, std::move(link)}));
}

}  // namespace joining
}  // namespace quillmere::mesh
