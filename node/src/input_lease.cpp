#include "quillmere/node/input_lease.hpp"

#include <limits>
#include <utility>

#include "quillmere/base/log.hpp"
#include "quillmere/mesh/connections.hpp"
#include "quillmere/node/log_targets.hpp"

namespace quillmere::node {

namespace {

constexpr std::uint64_t max_epoch = std::numeric_limits<std::uint64_t>::max();

bool same_claim(const Focus& a, const Focus& b) {
  return a.epoch == b.epoch && a.input_source == b.input_source;
}

}  // namespace

bool stronger(const Focus& a, const Focus& b) {
  if (a.epoch != b.epoch) return a.epoch > b.epoch;
  return mesh::node_id_less(b.input_source, a.input_source);
}

bool known_screen(const domain::Topology& topology, std::string_view screen, std::string_view from,
                  std::string_view carried_by) {
  if (topology.screen(screen) != nullptr) return true;
  base::log::warn(targets::input_source, "ignored a Screen this Node does not know",
                  {base::log::field("screen", screen), base::log::field("from", from),
                   base::log::field("message", carried_by)});
  return false;
}

InputLease::InputLease() : activity(base::clock::Clock::now()) {}

std::optional<LeaseAdoption> InputLease::apply_message(
    const Sender& sender, std::string_view from, const protocol::messages::PeerMessage& message,
    const domain::Topology& topology) {
  const std::string& own = sender.own_node_id;
  if (const auto* claim = message.get_if<protocol::messages::Focus>()) {
    const Focus& m = claim->focus;
    const bool accept = !current || stronger(m, *current) ||
                        (same_claim(m, *current) && from == current->input_source);
    if (accept) {
      if (!known_screen(topology, m.screen, from, message.kind_name())) {
        if (!unplaced || stronger(m, unplaced->record) ||
            (same_claim(m, unplaced->record) && from == m.input_source))
          unplaced = UnplacedClaim{std::string(from), m};
        return std::nullopt;
      }
      return LeaseAdoption{m, true};
    }
    // Defend the settled record against a weaker claim.
    if (settled && stronger(*current, m))
      sender.send_to_node(from, protocol::messages::Focus{*current});
    return std::nullopt;
  }
  if (const auto* ready = message.get_if<protocol::messages::InputReady>()) {
    capture.insert_or_assign(std::string(from), ready->ready);
    return std::nullopt;
  }
  if (const auto* asked = message.get_if<protocol::messages::LeaseRequest>()) {
    if (!current || current->input_source != own || asked->epoch != current->epoch || requester) {
      return std::nullopt;
    }
    if (auto it = capture.find(from); it != capture.end() && it->second) {
      requester = std::string(from);
    }
    return std::nullopt;
  }
  if (const auto* offer = message.get_if<protocol::messages::LeaseHandover>()) {
    if (!current) return std::nullopt;
    const Focus& m = offer->focus;
    if (from == current->input_source && current->epoch != max_epoch &&
        m.epoch == current->epoch + 1 && m.input_source != from) {
      if (!known_screen(topology, m.screen, from, message.kind_name())) return std::nullopt;
      if (m.input_source == own) granted_by = std::string(from);
      return LeaseAdoption{m, false};
    }
    // Already adopted: acknowledge again.
    if (same_claim(m, *current))
      sender.send_to_node(from, protocol::messages::LeaseAck{current->epoch});
    return std::nullopt;
  }
  if (const auto* ack = message.get_if<protocol::messages::LeaseAck>()) {
    if (!pending_offer || pending_offer->record.epoch != ack->epoch) return std::nullopt;
    pending_offer->awaited.erase(std::string(from));
    if (pending_offer->awaited.empty()) {
      sender.send_to_node(pending_offer->record.input_source,
                          protocol::messages::LeaseCommit{ack->epoch});
    }
    return std::nullopt;
  }
  if (const auto* commit = message.get_if<protocol::messages::LeaseCommit>()) {
    if (!granted_by || *granted_by != from || !current || current->input_source != own ||
        current->epoch != commit->epoch) {
      return std::nullopt;
    }
    granted_by.reset();
    return LeaseAdoption{*current, true};
  }
  return std::nullopt;
}

void InputLease::set_current(Focus record, bool now_settled) {
  if (current && current->focus_node != record.focus_node) loss_reported = false;
  if (!current || !same_claim(*current, record)) {
    request_sent = false;
    loss_reported = false;
    requester.reset();
    activity = base::clock::Clock::now();
  }
  if (pending_offer && (now_settled || !same_claim(pending_offer->record, record))) {
    pending_offer.reset();
  }
  if (now_settled) granted_by.reset();
  if (unplaced && !stronger(unplaced->record, record)) unplaced.reset();
  current = std::move(record);
  settled = now_settled;
}

bool InputLease::request(const Sender& sender) {
  if (current && settled && current->input_source == sender.own_node_id) {
    activity = base::clock::Clock::now();
    return true;
  }
  if (!current || request_sent) return false;
  if (current->input_source != sender.own_node_id) {
    request_sent = sender.send_to_node(current->input_source,
                                       protocol::messages::LeaseRequest{current->epoch});
  }
  return false;
}

std::optional<base::clock::TimePoint> InputLease::pending_deadline() const {
  if (!settled || !requester) return std::nullopt;
  return activity + handover_quiet;
}

std::optional<Focus> InputLease::begin_handover(const Sender& sender) {
  const std::optional<std::string> next = std::exchange(requester, std::nullopt);
  if (!next || !current || current->epoch == max_epoch) return std::nullopt;
  if (!sender.links->is_connected(*next)) return std::nullopt;
  Focus offered = *current;
  offered.input_source = *next;
  offered.epoch = current->epoch + 1;
  PendingOffer offer{offered, {}};
  for (const std::string& node : sender.links->connected_nodes()) {
    if (node == sender.own_node_id) continue;
    if (sender.links->send_to(node, protocol::messages::LeaseHandover{offered}))
      offer.awaited.insert(node);
  }
  pending_offer = std::move(offer);
  return offered;
}

void InputLease::answer_member(const Sender& sender, std::string_view member, bool capture_ready,
                               bool insertion_ready) {
  if (pending_offer) {
    if (pending_offer->awaited.contains(member)) {
      sender.send_to_node(member, protocol::messages::LeaseHandover{pending_offer->record});
    } else if (pending_offer->awaited.empty() && member == pending_offer->record.input_source) {
      sender.send_to_node(member, protocol::messages::LeaseCommit{pending_offer->record.epoch});
    }
  } else if (current && settled) {
    sender.send_to_node(member, protocol::messages::Focus{*current});
  }
  sender.send_to_node(member, protocol::messages::InputReady{capture_ready});
  sender.send_to_node(member, protocol::messages::CanInsert{insertion_ready});
  if (loss_reported && current && member == current->focus_node) {
    sender.send_to_node(member,
                        protocol::messages::FocusQuery{current->epoch, current->input_source});
  }
}

void InputLease::forget_member(const Sender& sender, std::string_view member) {
  if (auto it = capture.find(member); it != capture.end()) capture.erase(it);
  if (requester && *requester == member) requester.reset();
  if (current && current->input_source == member) request_sent = false;
  if (pending_offer) {
    if (auto it = pending_offer->awaited.find(member); it != pending_offer->awaited.end()) {
      pending_offer->awaited.erase(it);
    }
    if (pending_offer->awaited.empty()) {
      sender.send_to_node(pending_offer->record.input_source,
                          protocol::messages::LeaseCommit{pending_offer->record.epoch});
    }
  }
}

bool InputLease::should_claim(const Sender& sender, const std::vector<mesh::Member>& members,
                              bool capture_ready) const {
  if (!capture_ready || current || unplaced) return false;
  bool others = false;
  bool linked = false;
  for (const mesh::Member& member : members) {
    if (member.removed || member.node_id == sender.own_node_id) continue;
    others = true;
    // A member that is switched off can never report its capture: only members with a live link
    // take part in the election.
    if (!sender.links->is_connected(member.node_id)) continue;
    linked = true;
    auto it = capture.find(member.node_id);
    if (it == capture.end()) return false;
    if (it->second && mesh::node_id_less(member.node_id, sender.own_node_id)) return false;
  }
  // A Node with members but no link to any of them yet waits: its links would bring it the
  // running holder's record, and an early claim could take the lease from that holder.
  return !others || linked;
}

std::optional<UnplacedClaim> InputLease::take_placeable(const domain::Topology& topology) {
  if (!unplaced || topology.screen(unplaced->record.screen) == nullptr) return std::nullopt;
  return std::exchange(unplaced, std::nullopt);
}

bool InputLease::report_source_lost(const Sender& sender) {
  if (loss_reported) return true;
  if (!current) return false;
  if (current->focus_node == sender.own_node_id) {
    loss_reported = false;
    return false;
  }
  loss_reported = sender.send_to_node(
      current->focus_node, protocol::messages::FocusQuery{current->epoch, current->input_source});
  return loss_reported;
}

}  // namespace quillmere::node
