#include "connections/dialer.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "connections/log_targets.hpp"
#include "quillmere/base/log.hpp"

namespace quillmere::mesh {

void Dialer::on(link_event::SelfAddresses& e) {
  auto in_flight = in_flight_.find(e.peer);
  if (in_flight == in_flight_.end()) return;
  std::vector<base::SocketAddr> dialed = std::move(in_flight->second);
  in_flight_.erase(in_flight);
  if (e.addresses.empty()) return;
  auto& record = self_address_records_[e.peer];
  if (record.addresses != dialed) {
    record.addresses = std::move(dialed);
    record.reaching.clear();
  }
  for (const base::SocketAddr& address : e.addresses) {
    if (record.reaching.insert(address).second) {
      base::log::info(
          targets::dialing,
          "this address reaches this Node itself; not dialing it until the member's "
          "addresses change",
          {base::log::field("peer", e.peer), base::log::field("address", address.to_string())});
    }
  }
}

std::optional<base::clock::TimePoint> Dialer::dial_members(LinkSessions& sessions,
                                                           const MdnsDiscovery& discovery) {
  const auto now = base::clock::Clock::now();
  std::optional<base::clock::TimePoint> next;
  auto due_at = [&](base::clock::TimePoint at) {
    if (!next || at < *next) next = at;
  };
  const auto view = context_.replica->view();
  const std::string& own_id = context_.own_id;
  struct Candidate {
    std::string member;
    std::vector<base::SocketAddr> addresses;
  };
  std::vector<Candidate> candidates;
  for (const Member& member : view->members) {
    if (member.removed || member.node_id == own_id || sessions.is_blocked(member.node_id) ||
        sessions.contains(member.node_id)) {
      continue;
    }
    const auto since = sessions.unlinked_since(member.node_id, now);
    if (!node_id_less(own_id, member.node_id) && now - since < dialing::larger_id_wait) {
      due_at(since + dialing::larger_id_wait);
      continue;
    }
    std::vector<base::SocketAddr> addresses = member.addresses;
    for (const base::SocketAddr& found : discovery.addresses_of(member.node_id)) {
      if (std::find(addresses.begin(), addresses.end(), found) == addresses.end())
        addresses.push_back(found);
    }
    if (addresses.empty() || in_flight_.contains(member.node_id)) continue;
    if (auto b = backoff_.find(member.node_id); b != backoff_.end() && now < b->second.next) {
      due_at(b->second.next);
      continue;
    }
    candidates.push_back({member.node_id, std::move(addresses)});
  }
  if (candidates.empty()) return next;

  const std::vector<base::SocketAddr> own_ips = context_.local.interface_ips();
  for (Candidate& candidate : candidates) {
    auto record = self_address_records_.find(candidate.member);
    if (record != self_address_records_.end() && record->second.addresses != candidate.addresses) {
      self_address_records_.erase(record);
      record = self_address_records_.end();
    }
    std::vector<base::SocketAddr> filtered;
    for (const base::SocketAddr& address : candidate.addresses) {
      if (reaches_this_node(address, context_.local.listen_port(), own_ips)) continue;
      if (record != self_address_records_.end() && record->second.reaching.contains(address))
        continue;
      filtered.push_back(address);
    }
    std::optional<dialing::DialBackoff> previous;
    if (auto b = backoff_.find(candidate.member); b != backoff_.end()) previous = b->second;
    const dialing::DialBackoff backoff = dialing::advance_backoff(previous, now);
    backoff_[candidate.member] = backoff;
    if (filtered.empty()) {
      due_at(backoff.next);
      continue;
    }
    in_flight_[candidate.member] = std::move(candidate.addresses);
    dialing::DialTask task{candidate.member,     std::move(filtered), own_id,
                           context_.fingerprint, context_.replica,    context_.endpoint,
                           context_.link_events};
    base::async::spawn(context_.executor, std::string(targets::dialing),
                       [task = std::move(task)]() mutable -> asio::awaitable<void> {
                         auto dialing = dialing::dial(std::move(task));
                         co_await std::move(dialing);
                       });
  }
  return next;
}

}  // namespace quillmere::mesh
