#include "connections/dialing.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "connections/handshake.hpp"
#include "connections/link_events.hpp"
#include "connections/log_targets.hpp"
#include "quillmere/base/async/time_limit.hpp"
#include "quillmere/base/log.hpp"

namespace quillmere::mesh::dialing {

DialBackoff advance_backoff(const std::optional<DialBackoff>& previous,
                            base::clock::TimePoint now) {
  const base::clock::Duration delay =
      previous ? std::min(previous->delay * 2, longest_delay) : first_delay;
  return DialBackoff{now + delay, delay};
}

namespace {

std::string certificate_text(const base::SocketAddr& address, std::string_view member) {
  return fmt::format("The Node at {} did not present the certificate of {}", address.to_string(),
                     member);
}

// One address: a link, the note that it reached this Node, or a failure text.
struct Reached {
  std::optional<AuthenticatedLink> link;
  bool reached_self = false;
  std::optional<std::string> failure;
};

asio::awaitable<Reached> try_address(const DialTask& task, const base::SocketAddr& address) {
  auto connecting = task.endpoint->connect(address);
  auto limited_connect = base::async::within(connect_limit, std::move(connecting));
  auto connected = co_await std::move(limited_connect);
  if (!connected) co_return Reached{std::nullopt, false, "The connection timed out"};
  if (!*connected) co_return Reached{std::nullopt, false, connected->error().text()};
  std::shared_ptr<transport::Connection> connection = std::move(**connected);

  const auto fingerprint = transport::endpoint::peer_fingerprint(*connection);
  if (fingerprint && *fingerprint == task.own_fingerprint) {
    connection->close(close_ordinary, dialed_itself_reason);
    co_return Reached{std::nullopt, true, std::nullopt};
  }
  const Member* member = find_active_member(*task.replica->view(), task.member);
  if (member == nullptr || !fingerprint || fingerprint->bytes != member->fingerprint) {
    std::string text = certificate_text(address, task.member);
    connection->close(close_refused, text);
    co_return Reached{std::nullopt, false, std::move(text)};
  }

  auto handshaking =
      handshake::perform(connection, handshake::Side::Dialing, task.own_node_id, task.replica);
  auto limited_handshake = base::async::within(handshake_limit, std::move(handshaking));
  auto outcome = co_await std::move(limited_handshake);
  std::string failure;
  if (!outcome) {
    failure = std::string(handshake::timed_out_text);
  } else if (auto* failed = std::get_if<handshake::Failed>(&*outcome)) {
    failure = std::move(failed->text);
  } else if (std::holds_alternative<handshake::JoinRequestArrived>(*outcome)) {
    failure = "Only an accepted connection carries a join request";
  } else {
    auto& admitted = std::get<handshake::Admitted>(*outcome);
    if (admitted.link.peer != task.member) {
      failure = fmt::format("Expected {}, but reached {}", task.member, admitted.link.peer);
    } else {
      co_return Reached{std::move(admitted.link), false, std::nullopt};
    }
  }

  if (auto close = connection->close_reason();
      close && close->origin == transport::CloseOrigin::Peer) {
    base::log::warn(targets::handshake, "the other Node refused the connection",
                    {base::log::field("address", address.to_string()),
                     base::log::field("reason", handshake::close_text(*close))});
  } else {
    base::log::warn(
        targets::handshake, "refused the Node at this address",
        {base::log::field("address", address.to_string()), base::log::field("reason", failure)});
    connection->close(close_refused, failure);
  }
  co_return Reached{std::nullopt, false, std::move(failure)};
}

}  // namespace

asio::awaitable<void> dial(DialTask task) {
  std::vector<base::SocketAddr> reached_self;
  for (const base::SocketAddr& address : task.addresses) {
    Reached reached = co_await try_address(task, address);
    if (reached.reached_self) {
      reached_self.push_back(address);
      continue;
    }
    if (reached.link) {
      (void)task.events.send(LinkEvent(link_event::Linked{std::move(*reached.link)}));
      break;
    }
    base::log::debug(
        targets::dialing, "dial failed",
        {base::log::field("peer", task.member), base::log::field("address", address.to_string()),
         base::log::field("reason", reached.failure.value_or(""))});
  }
  (void)task.events.send(
      LinkEvent(link_event::SelfAddresses{task.member, std::move(reached_self)}));
}

}  // namespace quillmere::mesh::dialing
