// Join-request links, the local countdowns of join requests and the Group page's pure rules.

#include "quillmere/configurator_kit/join_links.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "name_order.hpp"
#include "quillmere/base/clock.hpp"

namespace quillmere::configurator_kit {

namespace {

constexpr std::string_view link_prefix = "quillmere://join-request/";
// Reported seconds count at most 2^40 (about 35,000 years).
constexpr std::uint64_t most_seconds = std::uint64_t{1} << 40;

}  // namespace

// ---- links

bool JoinRequestLink::well_formed(std::string_view token) {
  return token.size() == 32 && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<JoinRequestLink> JoinRequestLink::parse(std::optional<std::string_view> text) {
  if (!text || !text->starts_with(link_prefix)) return std::nullopt;
  const std::string_view rest = text->substr(link_prefix.size());
  const auto question = rest.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view id_text = rest.substr(0, question);
  while (id_text.ends_with('/')) id_text.remove_suffix(1);
  if (id_text.empty() ||
      !std::all_of(id_text.begin(), id_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  if (error != std::errc() || end != id_text.data() + id_text.size()) return std::nullopt;

  std::string_view query = rest.substr(question + 1);
  std::optional<std::string_view> token;
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.starts_with("token=")) {
      token = piece.substr(6);
      break;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!token || !well_formed(*token)) return std::nullopt;
  return JoinRequestLink(id, std::string(*token));
}

std::optional<JoinRequestLink> JoinRequestLink::from_arguments(
    std::span<const std::string> arguments) {
  for (const std::string& a : arguments)
    if (auto link = parse(a)) return link;
  return std::nullopt;
}

std::string JoinRequestLink::url() const {
  return std::string(link_prefix) + std::to_string(id_) + "?token=" + token_;
}

// ---- deadlines

TimeSource TimeSource::system() {
  return TimeSource{[] { return static_cast<std::int64_t>(base::clock::now_ns()); }, 1'000'000'000};
}

JoinDeadlines::Deadline JoinDeadlines::make(std::vector<std::optional<std::string>> identity,
                                            std::uint64_t reported,
                                            const std::optional<Deadline>& previous) const {
  const std::int64_t now = time_.now();
  // Nor more than the clock's ticks have room for after now, so that a deadline never overflows
  // whatever the Node reports (2^40 s in nanoseconds alone is past the range).
  const auto room = static_cast<std::uint64_t>(
      (std::numeric_limits<std::int64_t>::max() - std::max<std::int64_t>(now, 0)) /
      time_.ticks_per_second);
  const std::uint64_t seconds = std::min({reported, most_seconds, room});
  std::int64_t expires = now + static_cast<std::int64_t>(seconds) * time_.ticks_per_second;
  // A later report of the same request may be older news (a snapshot sent again, a late event):
  // its deadline never moves later unless the Node reports more time.
  if (previous && previous->identity == identity && reported <= previous->reported)
    expires = std::min(expires, previous->expires_at);
  return Deadline{std::move(identity), reported, expires};
}

std::int64_t JoinDeadlines::left(const Deadline& deadline) const {
  const std::int64_t remaining = deadline.expires_at - time_.now();
  if (remaining <= 0) return 0;
  // Rounded up without adding to `remaining`, which may lie near the top of the range.
  return remaining / time_.ticks_per_second + (remaining % time_.ticks_per_second != 0 ? 1 : 0);
}

void JoinDeadlines::apply_requests(const SharedList<JoinRequestStatus>& requests) {
  std::map<std::uint64_t, Deadline> next;
  for (const JoinRequestStatus& r : requests.items()) {
    std::optional<Deadline> previous;
    if (auto found = incoming_.find(r.id); found != incoming_.end()) previous = found->second;
    next.insert_or_assign(
        r.id, make({r.node_id, r.address, r.code, r.fingerprint}, r.expires_in_secs, previous));
  }
  incoming_ = std::move(next);
}

void JoinDeadlines::apply_status(const ConfiguratorStatus& status) {
  if (!status.join || status.join->kind != JoinKind::Waiting) {
    outgoing_.reset();
    return;
  }
  const JoinStatus& j = *status.join;
  const auto text = [](const Text& t) { return std::optional<std::string>(t.value_or("")); };
  outgoing_ = make({text(j.member), text(j.address), text(j.code)}, j.expires_in_secs, outgoing_);
}

std::int64_t JoinDeadlines::seconds_left(std::uint64_t id) const {
  const auto found = incoming_.find(id);
  return found == incoming_.end() ? 0 : left(found->second);
}

std::int64_t JoinDeadlines::outgoing_seconds_left() const {
  return outgoing_ ? left(*outgoing_) : 0;
}

// ---- Group page rules

GroupRules::Split GroupRules::split_members(const SharedList<MemberStatus>& members) {
  Split out;
  std::vector<const MemberStatus*> others;
  std::vector<std::string_view> names;
  for (const MemberStatus& m : members.items()) {
    if (m.this_node) {
      if (!out.this_node) out.this_node = m;
    } else {
      others.push_back(&m);
      names.push_back(m.display_name ? std::string_view(*m.display_name) : std::string_view());
    }
  }
  out.others.reserve(others.size());
  for (const std::size_t i : order_ignoring_case(names)) out.others.push_back(*others[i]);
  return out;
}

std::vector<JoinRequestStatus> GroupRules::order_requests(
    const SharedList<JoinRequestStatus>& requests, const std::optional<JoinRequestStatus>& opened) {
  const auto items = requests.items();
  std::vector<JoinRequestStatus> out(items.begin(), items.end());
  if (!opened) return out;
  const auto first = std::find_if(items.begin(), items.end(),
                                  [&](const JoinRequestStatus& r) { return r.matches(*opened); });
  if (first == items.end()) return out;
  out.clear();
  out.push_back(*first);
  for (const JoinRequestStatus& r : items)
    if (r.id != first->id) out.push_back(r);
  return out;
}

MemberAvailability GroupRules::availability_of(const MemberStatus& member) {
  if (!member.online) return MemberAvailability::Offline;
  return member.accepts_input ? MemberAvailability::Online : MemberAvailability::NoInput;
}

std::string GroupRules::member_subtitle(const MemberStatus& member) {
  std::string out;
  if (member.model && !member.model->empty()) out = *member.model;
  if (member.os && !member.os->empty()) {
    // No-break spaces: the system's name never breaks across lines.
    std::string os;
    for (char c : *member.os) {
      if (c == ' ') {
        os += "\u00A0";
      } else {
        os += c;
      }
    }
    if (!out.empty()) out += " \u00B7 ";
    out += os;
  }
  return out;
}

std::size_t GroupRules::pending_count(
    const std::optional<SharedList<JoinRequestStatus>>& requests,
    const std::function<std::int64_t(std::uint64_t)>& seconds_left) {
  if (!requests) return 0;
  std::size_t n = 0;
  for (const JoinRequestStatus& r : requests->items())
    if (seconds_left(r.id) > 0) ++n;
  return n;
}

std::string GroupRules::format_code(std::string_view code) {
  if (code.size() != 6) return std::string(code);
  return std::string(code.substr(0, 3)) + " " + std::string(code.substr(3));
}

bool GroupRules::can_join(bool may_act, const std::optional<SharedList<MemberStatus>>& members,
                          const std::optional<ConfiguratorStatus>& status) {
  return may_act && members && members->has_value() && members->size() == 1 && status &&
         status->mesh_running && (!status->join || status->join->kind != JoinKind::Waiting);
}

}  // namespace quillmere::configurator_kit
