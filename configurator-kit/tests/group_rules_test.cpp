// The Group page's decisions: the rebuild skip, the outgoing card and its place, the countdowns,
// the nearby section, the notice card's wrap rule and the status cards' rules.
#include "quillmere/configurator_kit/group_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "quillmere/configurator_kit/loc/loc.hpp"
#include "quillmere/configurator_kit/status_card_rules.hpp"

namespace quillmere::configurator_kit {
namespace {

const Loc& english() {
  static const Loc loc("en-US");
  return loc;
}

MemberStatus member(std::string id, std::string name, bool this_node, bool online = true) {
  MemberStatus m;
  m.node_id = std::move(id);
  m.display_name = std::move(name);
  m.this_node = this_node;
  m.online = online;
  m.accepts_input = true;
  m.fingerprint = "ab:cd";
  return m;
}

ConfiguratorStatus running_status() {
  ConfiguratorStatus s;
  s.node_id = "me";
  s.mesh_running = true;
  return s;
}

// "Desk 0001" …: names whose text order is their number's.
std::string fmt_name(std::size_t n) {
  std::string digits = std::to_string(n);
  return "Desk " + std::string(5 - digits.size(), '0') + digits;
}

GroupInputs alone_inputs() {
  GroupInputs in;
  in.link = NodeLink::Connected;
  in.elevated = true;
  in.slices.members = SharedList<MemberStatus>{member("me", "Desk", true)};
  in.slices.status = running_status();
  return in;
}

TEST(GroupSnapshot, EqualWhileNothingWasReplaced) {
  GroupInputs in = alone_inputs();
  const auto first = GroupSnapshot::of(in, english());
  EXPECT_EQ(first, GroupSnapshot::of(in, english()));

  // A list equal in content but newly received is a change.
  GroupInputs again = in;
  again.slices.members = SharedList<MemberStatus>{member("me", "Desk", true)};
  EXPECT_FALSE(first == GroupSnapshot::of(again, english()));

  // A status equal by value is not.
  GroupInputs same_status = in;
  same_status.slices.status = running_status();
  EXPECT_EQ(first, GroupSnapshot::of(same_status, english()));

  for (auto change : std::vector<std::function<void(GroupInputs&)>>{
           [](GroupInputs& g) { g.busy = true; }, [](GroupInputs& g) { g.elevated = false; },
           [](GroupInputs& g) { g.link = NodeLink::Unreachable; },
           [](GroupInputs& g) { g.message = "x"; },
           [](GroupInputs& g) {
             g.join_failure = IpcFailure{"c", "d"};
           },
           [](GroupInputs& g) {
             g.opened = OpenedJoinRequest{{}, 3};
           },
           [](GroupInputs& g) { g.slices.status->mdns_active = true; }}) {
    GroupInputs changed = in;
    change(changed);
    EXPECT_FALSE(first == GroupSnapshot::of(changed, english()));
  }
  const Loc russian("ru-RU");
  EXPECT_FALSE(first == GroupSnapshot::of(in, russian));
}

TEST(GroupPlan, OutgoingCardStandsAfterThisPcOnlyWhileAlone) {
  GroupInputs in = alone_inputs();
  EXPECT_TRUE(GroupPlan::build(in, english()).outgoing_after_this_pc);
  in.slices.members =
      SharedList<MemberStatus>{member("me", "Desk", true), member("b", "Bob", false)};
  const auto plan = GroupPlan::build(in, english());
  EXPECT_FALSE(plan.outgoing_after_this_pc);
  EXPECT_FALSE(plan.nearby.visible);
  ASSERT_EQ(plan.members.size(), 1u);
  EXPECT_EQ(plan.members[0].title, "Bob");
  EXPECT_EQ(plan.members[0].action, "Remove");
  EXPECT_FALSE(plan.members[0].divider);
}

TEST(GroupPlan, OutgoingCardByJoinState) {
  GroupInputs in = alone_inputs();
  EXPECT_FALSE(GroupPlan::build(in, english()).outgoing.visible);

  // Waiting names the discovered Node and shows the code; Cancel only.
  DiscoveredNode node;
  node.node_id = "far";
  node.display_name = "Laptop";
  in.slices.discovered = SharedList<DiscoveredNode>{node};
  JoinStatus waiting;
  waiting.kind = JoinKind::Waiting;
  waiting.member = "far";
  waiting.code = "123456";
  in.slices.status->join = waiting;
  auto card = GroupPlan::build(in, english()).outgoing;
  EXPECT_TRUE(card.visible);
  EXPECT_EQ(card.content.kind, NoticeKind::Waiting);
  EXPECT_EQ(card.content.body, "Approve on Laptop and check that it shows this code.");
  EXPECT_EQ(card.content.code, "123 456");
  EXPECT_EQ(card.content.code_name, "Verification code 123 456");
  EXPECT_EQ(card.content.buttons.secondary, "Cancel");
  EXPECT_FALSE(card.content.buttons.primary);
  EXPECT_FALSE(GroupPlan::build(in, english()).can_join);

  // A service-side failure with an address retries that address; without one there is no retry.
  JoinStatus failed;
  failed.kind = JoinKind::Failed;
  failed.address = "10.0.0.2:7000";
  failed.reason = IpcFailure{"join_rejected", "rejected"};
  in.slices.status->join = failed;
  card = GroupPlan::build(in, english()).outgoing;
  EXPECT_EQ(card.content.kind, NoticeKind::Failed);
  EXPECT_EQ(card.content.title, "Couldn’t join");
  EXPECT_EQ(card.retry, (RetryAttempt{RetryAttempt::Kind::Address, "10.0.0.2:7000"}));
  EXPECT_EQ(card.content.buttons.primary, "Try again");
  EXPECT_TRUE(card.content.buttons.primary_enabled);
  EXPECT_FALSE(card.content.code);
  failed.address.reset();
  in.slices.status->join = failed;
  card = GroupPlan::build(in, english()).outgoing;
  EXPECT_TRUE(card.visible);
  EXPECT_EQ(card.retry.kind, RetryAttempt::Kind::None);
  EXPECT_FALSE(card.content.buttons.primary);

  // The page's own failure wins and retries its attempt; a Waiting state takes over again.
  in.join_failure = IpcFailure{"invalid_address", "bad"};
  in.has_failed_attempt = true;
  card = GroupPlan::build(in, english()).outgoing;
  EXPECT_EQ(card.retry.kind, RetryAttempt::Kind::FailedAttempt);
  in.slices.status->join = waiting;
  EXPECT_EQ(GroupPlan::build(in, english()).outgoing.content.kind, NoticeKind::Waiting);
}

TEST(GroupPlan, RequestCardsPutTheOpenedOneFirstWithLockedApprove) {
  GroupInputs in = alone_inputs();
  in.elevated = false;
  in.requires_unlock = [](std::string_view type) { return type == "ApproveJoin"; };
  JoinRequestStatus a;
  a.id = 1;
  a.display_name = "A";
  a.code = "111222";
  a.fingerprint = "f1";
  JoinRequestStatus b = a;
  b.id = 2;
  b.display_name = "B";
  in.slices.join_requests = SharedList<JoinRequestStatus>{a, b};
  in.opened = OpenedJoinRequest{b, 1};
  const auto cards = GroupPlan::build(in, english()).requests;
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].request.id, 2u);
  EXPECT_TRUE(cards[0].content.highlighted);
  EXPECT_FALSE(cards[1].content.highlighted);
  EXPECT_EQ(cards[0].content.title, "B wants to join your group");
  EXPECT_EQ(cards[0].content.hint, "f1");
  EXPECT_TRUE(cards[0].content.buttons.primary_locked);
  EXPECT_FALSE(cards[0].content.buttons.primary_enabled);
  EXPECT_FALSE(GroupPlan::build(in, english()).address_enabled);
}

TEST(GroupPageRules, CountdownEnablesOnlyWithTimeLeftWhileTheLinkCanAct) {
  EXPECT_EQ(GroupPageRules::request_countdown(75, true, english()),
            (Countdown{"Time left 1:15", true}));
  EXPECT_EQ(GroupPageRules::request_countdown(0, true, english()), (Countdown{"Time’s up", false}));
  EXPECT_FALSE(GroupPageRules::request_countdown(30, false, english()).enabled);
  EXPECT_FALSE(GroupPageRules::outgoing_countdown(running_status(), 30, english()));
}

TEST(GroupPageRules, NearbySectionSearchState) {
  GroupInputs in = alone_inputs();
  auto nearby = GroupPlan::build(in, english()).nearby;
  EXPECT_TRUE(nearby.visible);
  EXPECT_TRUE(nearby.search_visible);
  EXPECT_FALSE(nearby.ring_visible);
  EXPECT_EQ(nearby.status_text, "Discovery is inactive.");
  in.slices.status->mdns_active = true;
  nearby = GroupPlan::build(in, english()).nearby;
  EXPECT_TRUE(nearby.ring_spinning);
  EXPECT_EQ(nearby.status_text, "Searching…");
  DiscoveredNode one;
  one.display_name = "One";
  one.alone = true;
  DiscoveredNode two;
  two.display_name = "Two";
  two.mesh_size = 3;
  in.slices.discovered = SharedList<DiscoveredNode>{one, two};
  nearby = GroupPlan::build(in, english()).nearby;
  EXPECT_FALSE(nearby.search_visible);
  EXPECT_FALSE(nearby.ring_spinning);
  ASSERT_EQ(nearby.rows.size(), 2u);
  EXPECT_EQ(nearby.rows[0].subtitle, "Single device");
  EXPECT_EQ(nearby.rows[1].subtitle, "Devices in group: 3");
  EXPECT_TRUE(nearby.rows[1].divider);
  EXPECT_FALSE(nearby.rows[1].status_shown);
  EXPECT_TRUE(nearby.rows[1].action_enabled);
}

TEST(GroupPlan, ShowsTheFirst500OthersInOrderAndSaysHowManyMore) {
  for (const auto& [others, rows, more_en, more_ru] :
       std::vector<std::tuple<std::size_t, std::size_t, std::string, std::string>>{
           {500, 500, "", ""},
           {501, 500, "And 1 more device", "И ещё 1 устройство"},
           {502, 500, "And 2 more devices", "И ещё устройств: 2"},
           {10500, 500, "And 10,000 more devices", "И ещё устройств: 10\u00a0000"},
       }) {
    SCOPED_TRACE(others);
    GroupInputs in = alone_inputs();
    std::vector<MemberStatus> list{member("me", "Desk", true)};
    // Named so that their sorted order is the reverse of the list's.
    for (std::size_t i = 0; i < others; ++i) {
      list.push_back(member("n" + std::to_string(i), fmt_name(others - i), false));
    }
    in.slices.members = SharedList<MemberStatus>(std::move(list));
    const auto plan = GroupPlan::build(in, english());
    ASSERT_EQ(plan.members.size(), rows);
    EXPECT_EQ(plan.members.front().node_id, "n" + std::to_string(others - 1));
    EXPECT_EQ(plan.members.back().title, fmt_name(rows));
    EXPECT_EQ(plan.more_members.value_or(""), more_en);
    EXPECT_EQ(GroupPlan::build(in, Loc("ru")).more_members.value_or(""), more_ru);
  }
}

TEST(GroupPageRules, OverlongNamesAreCutWhereverTheyAreShown) {
  EXPECT_EQ(GroupPageRules::shown_name(""), "");
  const std::string sixty_four(64, 'a');
  EXPECT_EQ(GroupPageRules::shown_name(sixty_four), sixty_four);
  EXPECT_EQ(GroupPageRules::shown_name(sixty_four + "b"), std::string(63, 'a') + "…");
  // Characters, not bytes: 64 Cyrillic letters stay; a cut never splits one.
  std::string cyrillic;
  for (int i = 0; i < 64; ++i) cyrillic += "ж";
  EXPECT_EQ(GroupPageRules::shown_name(cyrillic), cyrillic);
  const std::string cut = GroupPageRules::shown_name(cyrillic + "ж");
  EXPECT_EQ(cut, cyrillic.substr(0, 63 * 2) + "…");

  const std::string huge(4'000'000, 'x');
  GroupInputs in = alone_inputs();
  in.slices.members =
      SharedList<MemberStatus>{member("me", "Desk", true), member("n1", huge, false)};
  JoinRequestStatus request;
  request.id = 1;
  request.display_name = huge;
  in.slices.join_requests = SharedList<JoinRequestStatus>{request};
  DiscoveredNode node;
  node.node_id = "d1";
  node.display_name = huge;
  in.slices.discovered = SharedList<DiscoveredNode>{node};
  const std::string shown = std::string(63, 'x') + "…";
  const auto plan = GroupPlan::build(in, english());
  ASSERT_EQ(plan.members.size(), 1u);
  EXPECT_EQ(plan.members[0].title, shown);
  ASSERT_EQ(plan.requests.size(), 1u);
  EXPECT_EQ(plan.requests[0].content.title, shown + " wants to join your group");
  // Alone, the same name nearby.
  in.slices.members = SharedList<MemberStatus>{member("me", "Desk", true)};
  const auto alone = GroupPlan::build(in, english());
  ASSERT_EQ(alone.nearby.rows.size(), 1u);
  EXPECT_EQ(alone.nearby.rows[0].title, shown);
}

TEST(NoticeLayout, ButtonsWrapBelowWhenTheyDoNotFitBesideTheText) {
  struct Case {
    double available, buttons, text;
    bool wraps;
  };
  for (const auto& c : std::vector<Case>{{500, 200, 100, false},
                                         {371, 200, 100, true},
                                         {372, 200, 100, false},
                                         {531, 200, 900, true},  // text counts at most 260
                                         {532, 200, 900, false},
                                         {10, 0, 900, false}}) {
    EXPECT_EQ(NoticeLayout::wraps(c.available, c.buttons, c.text), c.wraps)
        << c.available << " " << c.buttons << " " << c.text;
  }
}

TEST(StatusCardRules, DotsStylesAndTexts) {
  struct Case {
    StatusChip chip;
    int dot;
    std::string_view style;
  };
  for (const auto& c : std::vector<Case>{{StatusChip::Unavailable, 2, "Red"},
                                         {StatusChip::CouldNotStart, 2, "Red"},
                                         {StatusChip::WaitingForApproval, 3, "Blue"},
                                         {StatusChip::OnlyThisPc, 4, "Gray"},
                                         {StatusChip::Paused, 1, "Orange"},
                                         {StatusChip::ControlOnly, 1, "Orange"},
                                         {StatusChip::Sharing, 0, "Primary"},
                                         {StatusChip::Pending, 0, "Gray"}}) {
    EXPECT_EQ(StatusCardRules::dot_for(c.chip), c.dot);
    EXPECT_EQ(StatusCardRules::chip_style(c.chip), c.style);
  }
  StatusOverview o;
  o.chip = StatusChip::Sharing;
  o.devices_online = std::pair{2, 3};
  EXPECT_EQ(StatusCardRules::chip_text(english(), o), "Sharing");
  EXPECT_EQ(StatusCardRules::online(english(), o)->value, "2 of 3 online");
  o.chip = StatusChip::Unavailable;
  EXPECT_FALSE(StatusCardRules::online(english(), o));
}

TEST(StatusCardRules, DevicesKeyIgnoresTheCountsAndSeparatesNames) {
  StatusOverview o;
  o.chip = StatusChip::Sharing;
  o.sharing = true;
  o.this_device_name = "Desk";
  o.input_source = DeviceName::this_pc();
  o.focus_node = DeviceName::member("Laptop");
  o.devices_online = std::pair{1, 2};
  const auto key = StatusCardRules::devices_key(o);
  o.devices_online = std::pair{2, 2};
  EXPECT_EQ(StatusCardRules::devices_key(o), key);
  o.focus_node = DeviceName::member("Laptop|");
  EXPECT_NE(StatusCardRules::devices_key(o), key);

  const auto lines = StatusCardRules::device_lines(english(), o);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].this_pc);
  EXPECT_EQ(lines[0].text, "Desk");
  EXPECT_EQ(lines[0].accessible_name, "Keyboard & mouse from: Desk, this PC");
  EXPECT_EQ(lines[1].text, "Laptop|");
  EXPECT_EQ(lines[1].tooltip, "Keyboard & mouse from: This PC\nControlling: Laptop|");
}

TEST(ThisPcRules, NameFallsBackToTheComputerThenTheNodeId) {
  NodeSlices s;
  EXPECT_EQ(ThisPcRules::name(std::nullopt, s), "");
  s.status = running_status();
  EXPECT_EQ(ThisPcRules::name(std::nullopt, s), "me");
  s.network_access = NetworkAccessStatus{};
  s.network_access->computer_name = "DESK-PC";
  EXPECT_EQ(ThisPcRules::name(std::nullopt, s), "DESK-PC");
  EXPECT_EQ(ThisPcRules::name(member("me", "Desk", true), s), "Desk");
}

}  // namespace
}  // namespace quillmere::configurator_kit
