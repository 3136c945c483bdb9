// The asking side of a join: find the member, send the request, show the code while the
// member's user decides, and hand the connection to the manager once approved.

#include <fmt/format.h>

#include <algorithm>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "connections/handshake.hpp"
#include "connections/log_targets.hpp"
#include "joining/join_events.hpp"
#include "joining/join_flow.hpp"
#include "quillmere/base/async/time_limit.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/base/socket_api.hpp"
#include "quillmere/base/utf8.hpp"
#include "quillmere/mesh/joining.hpp"
#include "quillmere/transport/streams.hpp"

namespace quillmere::mesh {

namespace {

std::optional<base::SocketAddr> from_sockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<std::uint8_t, 4> octets{};
    std::memcpy(octets.data(), &in->sin_addr, 4);
    return base::SocketAddr::v4(octets, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &in6->sin6_addr, 16);
    return base::SocketAddr::v6(bytes, ntohs(in6->sin6_port), ntohl(in6->sin6_flowinfo),
                                in6->sin6_scope_id);
  }
  return std::nullopt;
}

using Resolved = std::expected<std::vector<base::SocketAddr>, ResolveError>;

Resolved resolve_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0)
    return std::unexpected(ResolveError{ResolveError::Kind::NotFound, ::gai_strerror(rc)});
  std::vector<base::SocketAddr> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (auto address = from_sockaddr(ai->ai_addr);
        address && std::find(out.begin(), out.end(), *address) == out.end()) {
      out.push_back(*address);
    }
  }
  ::freeaddrinfo(found);
  return out;
}

// The typed host as an IP address (an IPv6 one without brackets), with the typed port.
std::optional<base::SocketAddr> literal_address(const JoinAddress& typed) {
  const std::string port = std::to_string(typed.port);
  if (typed.host.find(':') != std::string::npos)
    return base::SocketAddr::parse("[" + typed.host + "]:" + port);
  return base::SocketAddr::parse(typed.host + ":" + port);
}

std::string address_list(const std::vector<base::SocketAddr>& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += ", ";
    out += a.to_string();
  }
  return out;
}

// The text of a failed stream operation: the member's close reason when it closed the
// connection with one, else the failure's own description.
std::string stream_failure_text(const transport::Connection& connection,
                                const transport::TransportError& error) {
  if (auto close = connection.close_reason();
      close && close->origin == transport::CloseOrigin::Peer && !close->reason.empty()) {
    return base::utf8::lossy(close->reason);
  }
  return error.text();
}

JoinFailure failure(JoinCode code, std::string text) { return JoinFailure{code, std::move(text)}; }

// Closes the join connection unless it was handed over; also when the task is dropped.
struct ConnectionGuard {
  std::shared_ptr<transport::Connection> connection;
  ~ConnectionGuard() { end(); }
  void end() {
    if (connection) connection->close(close_ordinary, join_text::asker_ended);
    connection.reset();
  }
};

struct AttemptResult {
  std::optional<JoinFailure> failure;
  bool answered = false;
};

}  // namespace

std::string ResolveError::text() const {
  switch (kind) {
    case Kind::NotFound:
      return subject;
    case Kind::LookupEnded:
      return "the lookup ended";
  }
  return subject;
}

Resolver system_resolver() {
  return [](std::string host, std::uint16_t port) -> asio::awaitable<Resolved> {
    auto [tx, rx] = base::async::bounded_channel<Resolved>(1);
    // Until its answer has been taken, the lookup is input on its way: under virtual time the
    // clock lets it in before it moves, so a lookup limit never passes while the answer waits.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    const auto executor = co_await asio::this_coro::executor;
    const base::clock::PendingInput lookup(asio::query(executor, asio::execution::context),
                                           [answered] { return !answered->load(); });
    // A thread of its own, left to end by itself: getaddrinfo cannot be cancelled, and a lookup
    // that outlives its limit answers into a channel nobody reads any more.
    std::thread([tx = std::move(tx), host = std::move(host), port]() mutable {
      (void)tx.try_send(resolve_blocking(host, port));
    }).detach();
    auto receiving = rx.recv();
    auto got = co_await std::move(receiving);
    answered->store(true);
    if (!got) co_return std::unexpected(ResolveError{ResolveError::Kind::LookupEnded, {}});
    co_return std::move(*got);
  };
}

namespace joining {

namespace {

using protocol::messages::JoinDecision;
using protocol::messages::JoinPending;
using Failed = std::unexpected<JoinFailure>;

Failed failed(JoinCode code, std::string text) { return Failed(failure(code, std::move(text))); }

// The member's connection, within the connect limit.
asio::awaitable<std::expected<std::shared_ptr<transport::Connection>, JoinFailure>> connect_member(
    AskToJoin& ask, const base::SocketAddr& address) {
  auto connecting = ask.endpoint->connect(address);
  auto limited_connect = base::async::within(connect_limit, std::move(connecting));
  auto connected = co_await std::move(limited_connect);
  if (!connected)
    co_return failed(JoinCode::JoinUnreachable, join_text::did_not_answer(address.to_string()));
  if (!*connected) {
    co_return failed(JoinCode::JoinUnreachable,
                     join_text::could_not_reach(address.to_string(), connected->error().text()));
  }
  co_return std::move(**connected);
}

// The join request sent on a stream of its own, with this Node's model and system when its
// record has them; the stream the answers come on.
asio::awaitable<std::expected<transport::BiStream, JoinFailure>> send_request(
    AskToJoin& ask, transport::Connection& connection) {
  auto opening = connection.open_bi();
  auto opened = co_await std::move(opening);
  if (!opened)
    co_return failed(JoinCode::JoinFailed, stream_failure_text(connection, opened.error()));
  transport::BiStream streams = std::move(*opened);
  protocol::messages::JoinRequest request{ask.own_id, ask.own_id, std::nullopt, std::nullopt};
  {
    const auto view = ask.replica->view();
    if (const Member* own = find_active_member(*view, ask.own_id)) {
      request.model = own->model;
      request.os = own->os;
    }
  }
  const PeerMessage request_message(std::move(request));
  auto writing = transport::streams::write_message(*streams.send, request_message);
  auto written = co_await std::move(writing);
  if (!written) {
    co_return failed(JoinCode::JoinFailed, stream_failure_text(connection, written.error()));
  }
  co_return std::move(streams);
}

std::optional<JoinFailure> refusal_failure(const JoinDecision& decision) {
  if (const auto* refused =
          std::get_if<protocol::messages::join_decision::Refused>(&decision.decision)) {
    return failure(code_for(refused->reason), refused->text);
  }
  return std::nullopt;
}

// The member's first answer, within the answer limit: the request is pending with the member
// asked for, or why it is not.
asio::awaitable<std::expected<JoinPending, JoinFailure>> read_pending(
    AskToJoin& ask, transport::Connection& connection, transport::RecvStream& recv) {
  auto reading_answer = transport::streams::read_message(recv);
  auto limited_answer = base::async::within(answer_limit, std::move(reading_answer));
  auto first = co_await std::move(limited_answer);
  if (!first) co_return failed(JoinCode::JoinUnreachable, std::string(join_text::no_answer));
  if (!*first)
    co_return failed(JoinCode::JoinFailed, stream_failure_text(connection, first->error()));
  PeerMessage& message = **first;
  if (const auto* decision = message.get_if<JoinDecision>()) {
    if (auto refused = refusal_failure(*decision)) co_return Failed(std::move(*refused));
    co_return failed(JoinCode::JoinFailed, std::string(join_text::not_an_answer));
  }
  const auto* answer = message.get_if<JoinPending>();
  if (answer == nullptr)
    co_return failed(JoinCode::JoinFailed, std::string(join_text::not_an_answer));
  if (ask.expected_member && answer->member != *ask.expected_member) {
    co_return failed(JoinCode::JoinFailed,
                     join_text::expected_but_reached(*ask.expected_member, answer->member));
  }
  co_return *answer;
}

// Shows the verification code while the member's user decides; the time by which the
// decision is due.
base::clock::Clock::time_point announce_waiting(
    AskToJoin& ask, const base::SocketAddr& address, const JoinPending& answer,
    const transport::endpoint::Fingerprint& member_fingerprint) {
  const std::string& member = answer.member;
  const std::string code =
      transport::endpoint::verification_code(ask.own_fingerprint, member_fingerprint);
  base::log::info(
      targets::joins, "waiting for approval to join",
      {base::log::field("member", member), base::log::field("address", address.to_string()),
       base::log::field("code", code)});
  const auto answered_at = base::clock::Clock::now();
  const auto lifetime = join_lifetime(answer.expires_in_ms);
  (void)ask.events(JoinEvent(link_event::JoinProgress{
      ask.attempt, address,
      link_event::join_progress::Waiting{member, code, answered_at + lifetime}}));
  return answered_at + lifetime + decision_grace;
}

// The member's decision, by the time it is due: nothing when it approved.
asio::awaitable<std::optional<JoinFailure>> read_decision(
    transport::Connection& connection, transport::RecvStream& recv,
    base::clock::Clock::time_point decision_deadline) {
  auto reading_decision = transport::streams::read_message(recv);
  auto limited_decision = base::async::within(decision_deadline - base::clock::Clock::now(),
                                              std::move(reading_decision));
  auto second = co_await std::move(limited_decision);
  if (!second) co_return failure(JoinCode::JoinExpired, std::string(join_text::request_expired));
  if (!*second)
    co_return failure(JoinCode::JoinFailed, stream_failure_text(connection, second->error()));
  const auto* decision = (*second)->get_if<JoinDecision>();
  if (decision == nullptr)
    co_return failure(JoinCode::JoinFailed, std::string(join_text::not_a_decision));
  co_return refusal_failure(*decision);
}

asio::awaitable<AttemptResult> attempt(AskToJoin& ask, const base::SocketAddr& address) {
  AttemptResult result;
  auto fail = [&](JoinFailure f) {
    result.failure = std::move(f);
    return result;
  };

  auto connecting = connect_member(ask, address);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return fail(std::move(connected.error()));
  ConnectionGuard guard{std::move(*connected)};
  auto& connection = *guard.connection;

  const auto member_fingerprint = transport::endpoint::peer_fingerprint(connection);
  if (!member_fingerprint)
    co_return fail(failure(JoinCode::JoinFailed, std::string(join_text::no_certificate)));
  if (*member_fingerprint == ask.own_fingerprint) {
    co_return fail(
        failure(JoinCode::InvalidAddress, join_text::is_this_computer(address.to_string())));
  }

  auto sending = send_request(ask, connection);
  auto sent = co_await std::move(sending);
  if (!sent) co_return fail(std::move(sent.error()));
  transport::BiStream streams = std::move(*sent);

  auto reading_answer = read_pending(ask, connection, *streams.recv);
  auto answer = co_await std::move(reading_answer);
  if (!answer) co_return fail(std::move(answer.error()));
  const auto decision_deadline = announce_waiting(ask, address, *answer, *member_fingerprint);
  result.answered = true;

  auto reading_decision = read_decision(connection, *streams.recv, decision_deadline);
  auto refused = co_await std::move(reading_decision);
  if (refused) co_return fail(std::move(*refused));

  AuthenticatedLink link{
      std::move(streams.send),    answer->member, ask.own_id, address, std::move(streams.recv),
      std::move(guard.connection)};
  (void)ask.events(JoinEvent(link_event::JoinProgress{
      ask.attempt, address,
      link_event::join_progress::Joined{std::move(link), *member_fingerprint}}));
  co_return result;
}

}  // namespace

asio::awaitable<void> ask_to_join(AskToJoin ask) {
  auto ended = [&](JoinFailure f) {
    (void)ask.events(JoinEvent(link_event::JoinEnded{ask.attempt, std::move(f)}));
  };

  std::vector<base::SocketAddr> addresses;
  const auto* typed = std::get_if<JoinAddress>(&ask.target);
  if (auto literal = typed ? literal_address(*typed) : std::nullopt) {
    // An IP address needs no lookup.
    if (literal->port() != 0 && !literal->is_unspecified()) addresses.push_back(*literal);
    if (addresses.empty()) {
      ended(failure(JoinCode::HostNotFound, join_text::host_not_found(typed->host)));
      co_return;
    }
  } else if (typed != nullptr) {
    Resolver resolver = ask.resolver ? ask.resolver : system_resolver();
    auto resolving = resolver(typed->host, typed->port);
    auto limited = base::async::within(lookup_limit, std::move(resolving));
    auto resolved = co_await std::move(limited);
    if (!resolved) {
      ended(failure(JoinCode::HostNotFound, join_text::lookup_timed_out(typed->host)));
      co_return;
    }
    if (*resolved) {
      for (const base::SocketAddr& a : **resolved) {
        if (a.port() != 0 && !a.is_unspecified()) addresses.push_back(a);
      }
    }
    if (addresses.empty()) {
      ended(failure(JoinCode::HostNotFound, join_text::host_not_found(typed->host)));
      co_return;
    }
  } else {
    addresses = ask.discovered;
  }

  auto remaining = ask.local.exclude_own(std::move(addresses));
  if (!remaining) {
    ended(failure(JoinCode::InvalidAddress, remaining.error()));
    co_return;
  }
  addresses = std::move(*remaining);
  if (addresses.empty()) {
    // A discovered Node that listed no address at all: nothing this Node can try.
    ended(failure(JoinCode::DiscoveryLost,
                  join_text::discovery_lost(ask.expected_member.value_or(""))));
    co_return;
  }
  base::log::info(targets::joins, "asking to join a Mesh",
                  {base::log::field("addresses", address_list(addresses))});

  for (std::size_t i = 0; i < addresses.size(); ++i) {
    auto attempting = attempt(ask, addresses[i]);
    AttemptResult result = co_await std::move(attempting);
    if (!result.failure) co_return;
    // Once an address was answered, the member itself has spoken: its refusal is not the
    // address's fault, and no other address is tried.
    const bool more = i + 1 < addresses.size();
    if (more && !result.answered && result.failure->code != JoinCode::JoinNameConflict) {
      base::log::debug(targets::joins, "join address failed",
                       {base::log::field("address", addresses[i].to_string()),
                        base::log::field("reason", result.failure->detail)});
      continue;
    }
    (void)ask.events(JoinEvent(link_event::JoinProgress{
        ask.attempt, addresses[i], link_event::join_progress::Failed{std::move(*result.failure)}}));
    co_return;
  }
}

}  // namespace joining
}  // namespace quillmere::mesh
