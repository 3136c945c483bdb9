// What the Group page shows for one state: request cards, member rows, nearby Nodes, countdowns.

#include "quillmere/configurator_kit/group_rules.hpp"

#include <algorithm>

#include "quillmere/configurator_kit/loc/loc.hpp"
#include "quillmere/configurator_kit/loc/loc_status.hpp"
#include "quillmere/ipc/request_table.hpp"

namespace quillmere::configurator_kit {

namespace {

std::string text_of(const Loc& loc, Msg id) { return std::string(loc[id]); }

bool is_waiting(const std::optional<ConfiguratorStatus>& status) {
  return status && status->join && status->join->kind == JoinKind::Waiting;
}

bool alone(const NodeSlices& slices) { return slices.members && slices.members->size() == 1; }

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool NoticeLayout::wraps(double available, double button_width, double text_width) {
  if (button_width <= 0) return false;
  return available < button_width + std::min(260.0, text_width) + 72;
}

GroupSnapshot GroupSnapshot::of(const GroupInputs& in, const Loc& loc) {
  GroupSnapshot s;
  s.members = in.slices.members.value_or(SharedList<MemberStatus>());
  s.discovered = in.slices.discovered.value_or(SharedList<DiscoveredNode>());
  s.join_requests = in.slices.join_requests.value_or(SharedList<JoinRequestStatus>());
  s.status = in.slices.status;
  if (in.opened) s.activation = in.opened->activation;
  s.busy = in.busy;
  s.link = in.link;
  s.elevated = in.elevated;
  s.join_failure = in.join_failure;
  s.message = in.message;
  s.loc = &loc;
  return s;
}

bool operator==(const GroupSnapshot& a, const GroupSnapshot& b) {
  return a.members == b.members && a.discovered == b.discovered &&
         a.join_requests == b.join_requests && a.status == b.status &&
         a.activation == b.activation && a.busy == b.busy && a.link == b.link &&
         a.elevated == b.elevated && a.join_failure == b.join_failure && a.message == b.message &&
         a.loc == b.loc;
}

std::vector<RequestCard> GroupPageRules::requests(const GroupInputs& in, const Loc& loc) {
  const SharedList<JoinRequestStatus> list =
      in.slices.join_requests.value_or(SharedList<JoinRequestStatus>());
  const std::optional<JoinRequestStatus> opened =
      in.opened ? std::optional(in.opened->request) : std::nullopt;
  std::vector<RequestCard> cards;
  for (const auto& request : GroupRules::order_requests(list, opened)) {
    RequestCard card{request, {}};
    auto& c = card.content;
    c.kind = NoticeKind::Request;
    c.highlighted = opened && opened->matches(request);
    c.title = loc.format(Msg::RequestTitle, {shown_name(request.display_name.value_or(""))});
    c.body = text_of(loc, Msg::RequestCompareCode);
    c.hint = request.fingerprint.value_or("");
    c.code = GroupRules::format_code(request.code.value_or(""));
    c.code_name = loc.format(Msg::RequestCode, {*c.code});
    // The countdown enables both buttons at the first tick.
    c.buttons.secondary = text_of(loc, Msg::RequestReject);
    c.buttons.primary = text_of(loc, Msg::RequestApprove);
    c.buttons.primary_locked = in.locked(ipc::request_types::ApproveJoin);
    cards.push_back(std::move(card));
  }
  return cards;
}

OutgoingCard GroupPageRules::outgoing(const GroupInputs& in, bool can_join, const Loc& loc) {
  OutgoingCard card;
  const auto& status = in.slices.status;
  const std::optional<JoinStatus> join = status ? status->join : std::nullopt;
  auto& c = card.content;
  if (join && join->kind == JoinKind::Waiting) {
    std::string name = join->member.value_or("");
    for (const auto& node : in.slices.discovered.value_or(SharedList<DiscoveredNode>()).items()) {
      if (join->member && node.node_id == join->member) {
        name = shown_name(node.display_name.value_or(""));
        break;
      }
    }
    c.kind = NoticeKind::Waiting;
    c.title = text_of(loc, Msg::WaitingTitle);
    c.body = loc.format(Msg::WaitingCompareCode, {shown_name(name)});
    c.code = GroupRules::format_code(join->code.value_or(""));
    c.code_name = loc.format(Msg::RequestCode, {*c.code});
    c.buttons.secondary = text_of(loc, Msg::ActionCancel);
    c.buttons.secondary_enabled = in.can_act();
    card.visible = true;
    return card;
  }
  const bool failed_state = join && join->kind == JoinKind::Failed;
  if (!in.join_failure && !failed_state) return card;

  const IpcFailure failure =
      in.join_failure ? *in.join_failure : join->reason.value_or(IpcFailure{});
  c.kind = NoticeKind::Failed;
  c.title = text_of(loc, Msg::JoinFailedTitle);
  c.body = loc.for_failure(failure);
  if (in.join_failure) {
    if (in.has_failed_attempt) card.retry.kind = RetryAttempt::Kind::FailedAttempt;
  } else if (join->address) {
    card.retry = {RetryAttempt::Kind::Address, *join->address};
  }
  if (card.retry.kind != RetryAttempt::Kind::None) {
    c.buttons.primary = text_of(loc, Msg::JoinFailedRetry);
    c.buttons.primary_enabled = can_join;
    c.buttons.primary_locked = in.locked(ipc::request_types::JoinMesh);
  }
  card.visible = true;
  return card;
}

int GroupPageRules::dot_for(MemberAvailability availability) {
  switch (availability) {
    case MemberAvailability::Online:
      return 0;
    case MemberAvailability::NoInput:
      return 1;
    case MemberAvailability::Offline:
      break;
  }
  return 4;
}

std::vector<DeviceRowContent> GroupPageRules::members(const std::vector<MemberStatus>& others,
                                                      const GroupInputs& in, const Loc& loc) {
  std::vector<DeviceRowContent> rows;
  rows.reserve(std::min(others.size(), shown_members));
  for (const auto& member : others) {
    if (rows.size() == shown_members) break;
    DeviceRowContent row;
    const auto availability = GroupRules::availability_of(member);
    row.node_id = member.node_id.value_or("");
    row.divider = !rows.empty();
    row.title = shown_name(member.display_name.value_or(""));
    row.subtitle = GroupRules::member_subtitle(member);
    if (availability == MemberAvailability::NoInput) {
      row.note = text_of(loc, Msg::GroupInputUnavailableHint);
    }
    row.tooltip = member.fingerprint;
    row.status_shown = true;
    row.dot = dot_for(availability);
    row.status_text = LocStatus::availability(loc, availability);
    row.action = text_of(loc, Msg::GroupRemove);
    row.action_enabled = in.can_act();
    row.action_locked = in.locked(ipc::request_types::RemoveMember);
    rows.push_back(std::move(row));
  }
  return rows;
}

NearbySection GroupPageRules::nearby(const GroupInputs& in, bool can_join, const Loc& loc) {
  NearbySection section;
  section.visible = alone(in.slices);
  if (!section.visible) return section;
  const auto discovered = in.slices.discovered.value_or(SharedList<DiscoveredNode>());
  const bool running = in.slices.status && in.slices.status->mdns_active;
  const bool none = discovered.size() == 0;
  section.search_visible = none;
  section.ring_visible = running;
  section.ring_spinning = none && running;
  section.status_text = text_of(loc, running ? Msg::NearbySearching : Msg::NearbyInactive);
  for (const auto& node : discovered.items()) {
    DeviceRowContent row;
    row.node_id = node.node_id.value_or("");
    row.divider = !section.rows.empty();
    row.title = shown_name(node.display_name.value_or(""));
    row.subtitle = node.alone ? text_of(loc, Msg::NearbyAlone)
                              : loc.format(Msg::NearbyGroupSize, {node.mesh_size});
    row.action = text_of(loc, Msg::ActionJoin);
    row.action_enabled = can_join;
    row.action_locked = in.locked(ipc::request_types::JoinDiscoveredNode);
    section.rows.push_back(std::move(row));
  }
  return section;
}

GroupPlan GroupPlan::build(const GroupInputs& in, const Loc& loc) {
  GroupPlan plan;
  plan.can_join = GroupRules::can_join(in.can_act(), in.slices.members, in.slices.status);
  plan.requests = GroupPageRules::requests(in, loc);
  plan.outgoing = GroupPageRules::outgoing(in, plan.can_join, loc);
  plan.outgoing_after_this_pc = alone(in.slices);
  auto split = GroupRules::split_members(in.slices.members.value_or(SharedList<MemberStatus>()));
  plan.this_member = std::move(split.this_node);
  plan.has_others = !split.others.empty();
  plan.members = GroupPageRules::members(split.others, in, loc);
  plan.more_members = GroupPageRules::more_members(split.others.size(), loc);
  plan.nearby = GroupPageRules::nearby(in, plan.can_join, loc);
  plan.join_locked = in.locked(ipc::request_types::JoinMesh);
  plan.address_enabled = plan.can_join && in.elevated;
  plan.message = in.message;
  return plan;
}

std::string GroupPageRules::shown_name(std::string_view name) {
  // Code points are counted by their first bytes; the cut never splits one.
  std::size_t count = 0;
  std::size_t cut = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (continuation(name[i])) continue;
    if (count == shown_name_length - 1) cut = i;
    if (++count > shown_name_length) return std::string(name.substr(0, cut)) + "…";
  }
  return std::string(name);
}

std::optional<std::string> GroupPageRules::more_members(std::size_t others, const Loc& loc) {
  if (others <= shown_members) return std::nullopt;
  const std::size_t more = others - shown_members;
  return loc.format(more == 1 ? Msg::GroupMoreDevicesOne : Msg::GroupMoreDevices,
                    {loc.group_digits(more)});
}

Countdown GroupPageRules::request_countdown(std::int64_t seconds, bool can_act, const Loc& loc) {
  return {LocStatus::time_left(loc, seconds), can_act && seconds > 0};
}

std::optional<std::string> GroupPageRules::outgoing_countdown(
    const std::optional<ConfiguratorStatus>& status, std::int64_t seconds, const Loc& loc) {
  if (!is_waiting(status)) return std::nullopt;
  return LocStatus::time_left(loc, seconds);
}

}  // namespace quillmere::configurator_kit
