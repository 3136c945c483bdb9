#include "connections/accepting.hpp"

#include "connections/dialing.hpp"
#include "connections/handshake.hpp"
#include "connections/link_events.hpp"
#include "connections/log_targets.hpp"
#include "joining/join_events.hpp"
#include "quillmere/base/async/time_limit.hpp"
#include "quillmere/base/log.hpp"

namespace quillmere::mesh::accepting {

asio::awaitable<void> accept_incoming(AcceptTask task) {
  // The endpoint hands over only connections whose QUIC handshake completed.
  const base::SocketAddr remote = task.connection->remote_address();
  auto handshaking = handshake::perform(task.connection, handshake::Side::Accepting,
                                        task.own_node_id, task.replica);
  auto limited = base::async::within(dialing::handshake_limit, std::move(handshaking));
  auto outcome = co_await std::move(limited);

  std::string failure;
  if (!outcome) {
    failure = std::string(handshake::timed_out_text);
  } else if (auto* failed = std::get_if<handshake::Failed>(&*outcome)) {
    failure = std::move(failed->text);
  } else if (auto* admitted = std::get_if<handshake::Admitted>(&*outcome)) {
    (void)task.events.send(LinkEvent(link_event::Linked{std::move(admitted->link)}));
    co_return;
  } else {
    auto& arrival = std::get<handshake::JoinRequestArrived>(*outcome);
    (void)task.events.send(LinkEvent(link_event::JoinRequest{std::move(arrival)}));
    co_return;
  }

  const auto fingerprint = transport::endpoint::peer_fingerprint(*task.connection);
  if (fingerprint && *fingerprint == task.own_fingerprint) {
    base::log::debug(
        targets::manager, "this Node reached itself",
        {base::log::field("address", remote.to_string()), base::log::field("reason", failure)});
  } else {
    base::log::warn(
        targets::manager, "refused an incoming connection",
        {base::log::field("address", remote.to_string()), base::log::field("reason", failure)});
  }
  task.connection->close(close_refused, failure);
}

}  // namespace quillmere::mesh::accepting
