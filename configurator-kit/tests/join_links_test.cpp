// Join-request links, the local countdowns on a hand-moved clock, and the Group page's rules.

#include "quillmere/configurator_kit/join_links.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quillmere::configurator_kit {
namespace {

const std::string token = "0123456789abcdef0123456789abcdef";
const std::string prefix = "quillmere://join-request/";

TEST(JoinRequestLink, ParsesTheNormalFormAndItsLooseSpellings) {
  const std::string normal = prefix + "42?token=" + token;
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> id;
  };
  const std::vector<Case> cases = {
      {"normal", normal, 42},
      {"leading zeros and trailing slashes", prefix + "0042//?token=" + token, 42},
      {"other pieces around the token", prefix + "42?x=1&token=" + token + "&token=bad", 42},
      {"largest id", prefix + "18446744073709551615?token=" + token, 18446744073709551615u},
      {"prefix in capitals", "QUILLMERE://JOIN-REQUEST/42?token=" + token, {}},
      {"no question mark", prefix + "42token=" + token, {}},
      {"space in the id", prefix + "4 2?token=" + token, {}},
      {"plus sign", prefix + "+42?token=" + token, {}},
      {"empty id", prefix + "?token=" + token, {}},
      {"id too large", prefix + "18446744073709551616?token=" + token, {}},
      {"capital key", prefix + "42?Token=" + token, {}},
      {"31 digits", prefix + "42?token=" + token.substr(1), {}},
      {"33 digits", prefix + "42?token=" + token + "0", {}},
      {"upper-case digit", prefix + "42?token=" + token.substr(0, 31) + "F", {}},
      {"first token piece bad", prefix + "42?token=bad&token=" + token, {}},
  };
  for (const Case& c : cases) {
    const auto link = JoinRequestLink::parse(c.text);
    ASSERT_EQ(link.has_value(), c.id.has_value()) << c.name;
    if (!link) continue;
    EXPECT_EQ(link->id(), *c.id) << c.name;
    EXPECT_EQ(link->token(), token) << c.name;
  }
  EXPECT_EQ(JoinRequestLink::parse(cases[1].text)->url(), normal);
  EXPECT_EQ(JoinRequestLink::parse(cases[2].text)->url(), normal);
  EXPECT_FALSE(JoinRequestLink::parse(std::nullopt));

  const std::vector<std::string> arguments = {"--x", prefix + "1?token=short", normal};
  EXPECT_EQ(JoinRequestLink::from_arguments(arguments)->id(), 42u);
}

// A clock the test moves by hand, in milliseconds.
struct FakeClock {
  std::int64_t now = 1'000'000;
  TimeSource source() {
    return TimeSource{[this] { return now; }, 1000};
  }
};

JoinRequestStatus request(std::uint64_t id, std::string code, std::uint64_t seconds) {
  JoinRequestStatus r;
  r.id = id;
  r.node_id = "n1";
  r.display_name = "One";
  r.fingerprint = "f";
  r.address = "10.0.0.1:9240";
  r.code = std::move(code);
  r.expires_in_secs = seconds;
  return r;
}

TEST(JoinDeadlines, CountDownLocallyAndNeverJumpUpForTheSameRequest) {
  FakeClock clock;
  JoinDeadlines d(clock.source());
  d.apply_requests({request(1, "111111", 120)});
  EXPECT_EQ(d.seconds_left(1), 120);
  clock.now += 10'000;
  // 112 reported after 10 s: the earlier deadline (110 left) stands.
  d.apply_requests({request(1, "111111", 112)});
  EXPECT_EQ(d.seconds_left(1), 110);
  // More time than before: renewed.
  d.apply_requests({request(1, "111111", 300)});
  EXPECT_EQ(d.seconds_left(1), 300);
  // The same id with another code is another request.
  clock.now += 100'000;
  d.apply_requests({request(1, "222222", 250)});
  EXPECT_EQ(d.seconds_left(1), 250);
  // Rounded up; 0 at and past the deadline, and for an id never reported.
  clock.now += 249'800;
  EXPECT_EQ(d.seconds_left(1), 1);
  clock.now += 200;
  EXPECT_EQ(d.seconds_left(1), 0);
  EXPECT_EQ(d.seconds_left(9), 0);
  // A request no longer listed loses its countdown.
  d.apply_requests({request(2, "333333", 60)});
  EXPECT_EQ(d.seconds_left(2), 60);
  EXPECT_EQ(d.seconds_left(1), 0);
  // Reported values are capped at 2^40 s but kept as sent.
  const auto huge = d.make({}, 18446744073709551615u, std::nullopt);
  EXPECT_EQ(huge.reported, 18446744073709551615u);
  EXPECT_EQ(d.left(huge), std::int64_t{1} << 40);
}

TEST(JoinDeadlines, TheLargestReportOnANanosecondClockEndsWithinItsRange) {
  // A nanosecond clock late in its range: 2^40 s would be past it.
  for (const std::int64_t now : {std::int64_t{1'800'000'000'000'000'000}, std::int64_t{0}}) {
    JoinDeadlines d(TimeSource{[now] { return now; }, 1'000'000'000});
    const auto huge = d.make({}, 18446744073709551615u, std::nullopt);
    EXPECT_GT(huge.expires_at, now);
    EXPECT_EQ(d.left(huge), (std::numeric_limits<std::int64_t>::max() - now) / 1'000'000'000);
  }
}

TEST(JoinDeadlines, TheOutgoingCountdownFollowsAWaitingJoin) {
  FakeClock clock;
  JoinDeadlines d(clock.source());
  ConfiguratorStatus status;
  status.join = JoinStatus{JoinKind::Waiting, "m", "10.0.0.1:9240", "123456", 60, {}};
  d.apply_status(status);
  EXPECT_EQ(d.outgoing_seconds_left(), 60);
  clock.now += 30'000;
  status.join->expires_in_secs = 31;
  d.apply_status(status);
  EXPECT_EQ(d.outgoing_seconds_left(), 30);
  for (JoinKind ended : {JoinKind::Joined, JoinKind::Failed}) {
    d.apply_status(status);
    ConfiguratorStatus done;
    done.join = JoinStatus{ended, "m", {}, {}, 0, {}};
    d.apply_status(done);
    EXPECT_EQ(d.outgoing_seconds_left(), 0);
  }
  d.apply_status(ConfiguratorStatus{});
  EXPECT_EQ(d.outgoing_seconds_left(), 0);
}

MemberStatus member(std::string name, bool self = false) {
  MemberStatus m;
  m.display_name = std::move(name);
  m.this_node = self;
  return m;
}

TEST(GroupRules, MembersRequestsAndCodes) {
  // Members of one name keep the Node's order, so their rows do not trade places on each change.
  MemberStatus first = member("bob");
  first.node_id = "first";
  MemberStatus second = member("bob");
  second.node_id = "second";
  const auto split = GroupRules::split_members(
      {first, member("Zoë", true), member("Alice"), member(""), second, member("carl")});
  ASSERT_TRUE(split.this_node);
  EXPECT_EQ(split.this_node->display_name, "Zoë");
  ASSERT_EQ(split.others.size(), 5u);
  EXPECT_EQ(split.others[0].display_name, "");
  EXPECT_EQ(split.others[1].display_name, "Alice");
  EXPECT_EQ(split.others[2].node_id, "first");
  EXPECT_EQ(split.others[3].node_id, "second");
  EXPECT_EQ(split.others[4].display_name, "carl");
  // The same list again with one name changed in its place is ordered by the new name.
  const auto renamed = GroupRules::split_members(
      {first, member("Zoë", true), member("dora"), member(""), second, member("carl")});
  ASSERT_EQ(renamed.others.size(), 5u);
  EXPECT_EQ(renamed.others[1].node_id, "first");
  EXPECT_EQ(renamed.others[3].display_name, "carl");
  EXPECT_EQ(renamed.others[4].display_name, "dora");

  const SharedList<JoinRequestStatus> requests = {request(1, "a", 5), request(2, "b", 0),
                                                  request(3, "c", 5), request(2, "x", 5)};
  const auto ordered = GroupRules::order_requests(requests, request(2, "b", 99));
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].id, 2u);
  EXPECT_EQ(ordered[1].id, 1u);
  EXPECT_EQ(ordered[2].id, 3u);
  EXPECT_EQ(GroupRules::order_requests(requests, request(9, "z", 1)).size(), 4u);
  EXPECT_EQ(GroupRules::pending_count(requests, [](std::uint64_t id) { return id == 2 ? 0 : 1; }),
            2u);
  EXPECT_EQ(GroupRules::pending_count(std::nullopt, [](std::uint64_t) { return 1; }), 0u);

  MemberStatus m;
  m.model = "ThinkPad";
  m.os = "Windows 11 Pro";
  EXPECT_EQ(GroupRules::member_subtitle(m), "ThinkPad · Windows\u00A011\u00A0Pro");
  m.model = "";
  EXPECT_EQ(GroupRules::member_subtitle(m), "Windows\u00A011\u00A0Pro");
  EXPECT_EQ(GroupRules::availability_of(m), MemberAvailability::Offline);
  m.online = true;
  EXPECT_EQ(GroupRules::availability_of(m), MemberAvailability::NoInput);
  m.accepts_input = true;
  EXPECT_EQ(GroupRules::availability_of(m), MemberAvailability::Online);

  EXPECT_EQ(GroupRules::format_code("123456"), "123 456");
  EXPECT_EQ(GroupRules::format_code("12345"), "12345");
  EXPECT_EQ(GroupRules::format_code(""), "");

  ConfiguratorStatus running;
  running.mesh_running = true;
  const SharedList<MemberStatus> alone = {member("me", true)};
  EXPECT_TRUE(GroupRules::can_join(true, alone, running));
  EXPECT_FALSE(GroupRules::can_join(false, alone, running));
  EXPECT_FALSE(GroupRules::can_join(true, SharedList<MemberStatus>{member("me", true), member("b")},
                                    running));
  ConfiguratorStatus waiting = running;
  waiting.join = JoinStatus{JoinKind::Waiting, {}, {}, {}, 5, {}};
  EXPECT_FALSE(GroupRules::can_join(true, alone, waiting));
  ConfiguratorStatus stopped;
  EXPECT_FALSE(GroupRules::can_join(true, alone, stopped));
}

}  // namespace
}  // namespace quillmere::configurator_kit
