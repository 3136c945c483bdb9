// The join state of the connection manager: the member's pending requests and the requests
// being approved, and this Node's own outgoing join attempt.

#include <fmt/format.h>

#include <algorithm>

#include "connections/handshake.hpp"
#include "connections/log_targets.hpp"
#include "joining/join_events.hpp"
#include "joining/join_flow.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/base/random.hpp"
#include "quillmere/mesh/joining.hpp"

namespace quillmere::mesh {

using protocol::messages::JoinRefusal;
using protocol::messages::join_decision::Refused;

JoinFlow::JoinFlow(JoinFlowSettings settings, JoinHost& host)
    : settings_(std::move(settings)), host_(host) {}

JoinFlow::~JoinFlow() { asking_.abort(); }

void JoinFlow::handle(JoinEvent event) {
  std::visit([this](auto& e) { on(e); }, event);
}

void JoinFlow::publish() {
  std::vector<PendingJoin> list;
  list.reserve(pending_.size());
  for (const auto& [id, entry] : pending_) list.push_back(entry.record);
  pending_list_.set(std::move(list));
}

// ---- the member's side

void JoinFlow::refuse(handshake::JoinRequestArrived& arrival, JoinRefusal kind, std::string text) {
  base::log::warn(
      targets::joins, "refused a join request",
      {base::log::field("node", arrival.request.node_id), base::log::field("detail", text)});
  base::async::spawn(
      settings_.executor, std::string(targets::joins),
      [refusal = Refused{kind, std::move(text)}, send = std::move(arrival.streams.send),
       connection = arrival.connection]() mutable -> asio::awaitable<void> {
        auto refusing =
            joining::refuse_request(std::move(refusal), std::move(send), std::move(connection));
        co_await std::move(refusing);
      });
}

void JoinFlow::on_request(handshake::JoinRequestArrived arrival) {
  const std::string node = arrival.request.node_id;
  if (!arrival.fingerprint) {
    // The accepting handshake refuses these already; never admit a Node without a certificate.
    arrival.connection->close(close_refused, join_text::no_certificate);
    return;
  }
  const auto view = settings_.replica->view();
  if (node == settings_.own_id) {
    refuse(arrival, JoinRefusal::NameConflict, join_text::name_taken(node));
    return;
  }
  for (const auto& [id, approving] : approving_) {
    if (approving.node_id == node) {
      refuse(arrival, JoinRefusal::Ended, std::string(join_text::being_approved));
      return;
    }
  }
  if (const Member* member = find_active_member(*view, node);
      member != nullptr && member->fingerprint != arrival.fingerprint->bytes) {
    refuse(arrival, JoinRefusal::NameConflict, join_text::name_taken_remove(node));
    return;
  }

  // Each waiting request holds a connection, a serve task and a row in every Configurator, and
  // any computer with a certificate of its own can ask: only so many wait at once. A Node that
  // already waits may still replace its own request.
  const auto others = std::count_if(pending_.begin(), pending_.end(), [&](const auto& entry) {
    return entry.second.record.node_id != node;
  });
  if (static_cast<std::size_t>(others) >= max_pending_joins) {
    refuse(arrival, JoinRefusal::Ended, std::string(join_text::too_many_waiting));
    return;
  }

  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.record.node_id == node) {
      (void)it->second.verdict.try_send(
          JoinVerdict(Refused{JoinRefusal::Ended, std::string(join_text::replaced)}));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }

  const std::uint64_t id = ++request_counter_;
  PendingJoin record{
      node,
      arrival.request.display_name,
      transport::endpoint::verification_code(settings_.fingerprint, *arrival.fingerprint),
      base::random::hex_token128(),
      arrival.request.model,
      arrival.request.os,
      base::clock::Clock::now() + settings_.join_timeout,
      arrival.remote,
      id,
      *arrival.fingerprint};
  base::log::info(
      targets::joins, "a Node asks to join the Mesh; approve or reject it in the Configurator",
      {base::log::field("node", node), base::log::field("address", record.address.to_string()),
       base::log::field("code", record.code)});

  auto [verdict_tx, verdict_rx] = base::async::bounded_channel<JoinVerdict>(1);
  joining::ServeJoin serve{
      std::move(arrival),   settings_.own_id, settings_.join_timeout, settings_.events, id,
      std::move(verdict_rx)};
  base::async::spawn(settings_.executor, std::string(targets::joins),
                     [serve = std::move(serve)]() mutable -> asio::awaitable<void> {
                       auto serving = joining::serve_join_request(std::move(serve));
                       co_await std::move(serving);
                     });
  pending_.emplace(id, Pending{std::move(record), std::move(verdict_tx)});
  publish();
}

void JoinFlow::decide(command::DecideJoin decision) {
  auto reply = [&](std::expected<void, JoinFailure> result) {
    (void)decision.reply.try_send(std::move(result));
  };
  auto it = pending_.find(decision.request);
  if (it == pending_.end()) {
    reply(std::unexpected(
        JoinFailure{JoinCode::JoinRequestEnded, std::string(join_text::not_pending)}));
    return;
  }
  Pending entry = std::move(it->second);
  pending_.erase(it);
  publish();

  if (entry.record.deadline <= base::clock::Clock::now()) {
    (void)entry.verdict.try_send(
        JoinVerdict(Refused{JoinRefusal::Expired, std::string(join_text::request_expired)}));
    reply(std::unexpected(
        JoinFailure{JoinCode::JoinExpired, std::string(join_text::request_expired)}));
    return;
  }
  if (!decision.approve) {
    base::log::info(targets::joins, "rejected a join request",
                    {base::log::field("node", entry.record.node_id)});
    (void)entry.verdict.try_send(
        JoinVerdict(Refused{JoinRefusal::Rejected, join_text::rejected_by(settings_.own_id)}));
    reply({});
    return;
  }
  if (entry.verdict.is_closed()) {
    reply(std::unexpected(
        JoinFailure{JoinCode::JoinRequestEnded, join_text::no_longer_waits(entry.record.node_id)}));
    return;
  }
  {
    const auto view = settings_.replica->view();
    if (const Member* member = find_member(*view, entry.record.node_id);
        member != nullptr && !member->removed &&
        member->fingerprint != entry.record.fingerprint.bytes) {
      const std::string text = join_text::name_taken(entry.record.node_id);
      (void)entry.verdict.try_send(JoinVerdict(Refused{JoinRefusal::NameConflict, text}));
      reply(std::unexpected(JoinFailure{JoinCode::JoinNameConflict, text}));
      return;
    }
  }
  // The serve task can only end between the check above and this send when it runs on another
  // thread; on the manager's own executor this stays a guard.
  if (!entry.verdict.try_send(JoinVerdict{})) {
    reply(std::unexpected(
        JoinFailure{JoinCode::JoinRequestEnded, std::string(join_text::request_withdrawn)}));
    return;
  }
  // Admitting a Node and asking to join another Mesh exclude each other (join() refuses while one
  // is being approved): this Node's own attempt ends here.
  withdraw_join();
  approving_.emplace(entry.record.id, std::move(entry.record));
  reply({});
}

void JoinFlow::expire_join_requests() {
  const auto now = base::clock::Clock::now();
  bool changed = false;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.record.deadline <= now) {
      base::log::info(targets::joins, "a join request expired",
                      {base::log::field("node", it->second.record.node_id)});
      (void)it->second.verdict.try_send(
          JoinVerdict(Refused{JoinRefusal::Expired, std::string(join_text::request_expired)}));
      it = pending_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (changed) publish();
}

std::optional<base::clock::TimePoint> JoinFlow::next_expiry() const {
  std::optional<base::clock::TimePoint> earliest;
  for (const auto& [id, entry] : pending_) {
    if (!earliest || entry.record.deadline < *earliest) earliest = entry.record.deadline;
  }
  return earliest;
}

void JoinFlow::on(link_event::JoinWithdrawn& e) {
  approving_.erase(e.request);
  auto it = pending_.find(e.request);
  if (it == pending_.end()) return;
  base::log::info(targets::joins, "the Node that asked to join gave up",
                  {base::log::field("node", it->second.record.node_id)});
  pending_.erase(it);
  publish();
}

void JoinFlow::on(link_event::JoinLinkReady& e) {
  auto it = approving_.find(e.request);
  if (it == approving_.end()) return;  // the link is dropped, which ends its connection
  PendingJoin record = std::move(it->second);
  approving_.erase(it);
  {
    const auto view = settings_.replica->view();
    if (const Member* member = find_active_member(*view, record.node_id);
        member != nullptr && member->fingerprint != record.fingerprint.bytes) {
      e.link.connection->close(close_ordinary, join_text::name_in_use);
      return;
    }
  }
  auto admitted =
      settings_.replica->admit_member(record.node_id, record.display_name, record.model, record.os,
                                      record.fingerprint.bytes, {record.address});
  if (!admitted) {
    base::log::warn(targets::joins, "could not admit the Node that asked to join",
                    {base::log::field("node", record.node_id),
                     base::log::field("error", admitted.error().text())});
    e.link.connection->close(close_ordinary, admitted.error().text());
    return;
  }
  host_.add_link(std::move(e.link), std::nullopt);
}

void JoinFlow::drop_approving() { approving_.clear(); }

// ---- the asking side

void JoinFlow::join(command::JoinMesh request) {
  auto reply_failure = [&](JoinCode code, std::string text) {
    (void)request.reply.try_send(std::unexpected(JoinFailure{code, std::move(text)}));
  };
  if (!settings_.replica->is_alone() || !approving_.empty()) {
    reply_failure(JoinCode::AlreadyInMesh, std::string(join_text::already_in_mesh));
    return;
  }
  std::vector<base::SocketAddr> discovered;
  std::optional<std::string> expected;
  if (const auto* target = std::get_if<DiscoveredTarget>(&request.target)) {
    discovered = host_.discovered_addresses(target->node_id);
    if (discovered.empty()) {
      reply_failure(JoinCode::DiscoveryLost, join_text::discovery_lost(target->node_id));
      return;
    }
    expected = target->node_id;
  }
  withdraw_join();
  ++attempt_;
  waiting_.emplace(std::move(request.reply));
  status_.set(JoinStatus{});

  joining::AskToJoin ask{
      settings_.endpoint,        settings_.replica,     settings_.own_id,    settings_.fingerprint,
      std::move(request.target), std::move(discovered), std::move(expected), attempt_,
      settings_.events,          settings_.local,       settings_.resolver};
  asking_ = base::async::spawn(settings_.executor, std::string(targets::joins),
                               [ask = std::move(ask)]() mutable -> asio::awaitable<void> {
                                 auto asking = joining::ask_to_join(std::move(ask));
                                 co_await std::move(asking);
                               });
}

void JoinFlow::cancel(command::CancelJoin request) {
  withdraw_join();
  (void)request.reply.try_send(true);
}

void JoinFlow::withdraw_join() {
  if (!asking_.valid()) return;
  // A new attempt number: the aborted task's late events no longer match and are dropped.
  ++attempt_;
  asking_.abort();
  asking_ = base::async::Task();
  if (waiting_) {
    (void)waiting_->try_send(std::unexpected(
        JoinFailure{JoinCode::JoinRequestEnded, std::string(join_text::withdrawn)}));
    waiting_.reset();
  }
  status_.set(JoinStatus{});
}

void JoinFlow::fail_join(JoinFailure failure, base::SocketAddr address) {
  asking_ = base::async::Task();
  if (waiting_) {
    (void)waiting_->try_send(std::unexpected(failure));
    waiting_.reset();
  }
  status_.set(JoinStatus(join_status::Failed{std::move(failure), address}));
}

void JoinFlow::on(link_event::JoinEnded& e) {
  if (e.attempt != attempt_) return;
  asking_ = base::async::Task();
  if (waiting_) {
    (void)waiting_->try_send(std::unexpected(std::move(e.failure)));
    waiting_.reset();
  }
}

void JoinFlow::on(link_event::JoinProgress& e) {
  if (e.attempt != attempt_)
    return;  // a late event of a withdrawn attempt; a link in it is dropped
  if (auto* waiting = std::get_if<link_event::join_progress::Waiting>(&e.outcome)) {
    JoinWaiting data{waiting->member, waiting->code, waiting->expires, e.address};
    status_.set(JoinStatus(data));
    if (waiting_) {
      (void)waiting_->try_send(std::move(data));
      waiting_.reset();
    }
    return;
  }
  if (auto* failed = std::get_if<link_event::join_progress::Failed>(&e.outcome)) {
    base::log::warn(targets::joins, "the join request ended",
                    {base::log::field("address", e.address.to_string()),
                     base::log::field("reason", failed->failure.detail)});
    fail_join(std::move(failed->failure), e.address);
    return;
  }
  auto& joined = std::get<link_event::join_progress::Joined>(e.outcome);
  const std::string member = joined.link.peer;
  // Adopted before the link is added: a link is kept only to a member of this replica, and the
  // sponsor's Member register comes with the adoption.
  auto adopted =
      settings_.replica->join_mesh_of_member(member, joined.fingerprint.bytes, e.address);
  if (!adopted) {
    const std::string text = adopted.error().text();
    joined.link.connection->close(close_ordinary, text);
    fail_join(JoinFailure{JoinCode::JoinFailed, text}, e.address);
    return;
  }
  asking_ = base::async::Task();
  status_.set(JoinStatus{});
  sponsor_ = member;
  host_.joined_mesh();
  host_.add_link(std::move(joined.link), PeerMessage(protocol::messages::JoinConfirm{}));
}

void JoinFlow::caught_up_with_sponsor() {
  if (!sponsor_) return;
  const std::string member = std::move(*sponsor_);
  sponsor_.reset();
  if (auto placed = settings_.replica->place_joined_screens(); !placed)
    base::log::warn(targets::joins, "could not place this Node on the Layout canvas",
                    {base::log::field("error", placed.error().text())});
  status_.set(JoinStatus(join_status::Joined{member}));
  completed_.modify([](std::uint64_t& count) { ++count; });
}

void JoinFlow::shutdown() {
  if (asking_.valid()) {
    asking_.abort();
    asking_ = base::async::Task();
  }
  pending_.clear();
  publish();
}

}  // namespace quillmere::mesh
