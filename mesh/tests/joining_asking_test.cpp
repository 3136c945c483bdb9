// The asking side of the join flow over the in-memory transport, in virtual time: its failures,
// the addresses it dials; the system resolver, the join notices and the join codes.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <exception>
#include <limits>

#include "connections/handshake.hpp"
#include "connections/log_targets.hpp"
#include "joining/join_events.hpp"
#include "joining/join_flow.hpp"
#include "joining_flow.hpp"
#include "quillmere/base/async/time_limit.hpp"
#include "quillmere/base/log.hpp"

namespace quillmere::mesh {
namespace {

using namespace testing;

TEST_F(Joining, AskingFailuresCarryTheirTextsAndCodes) {
  JoinNode& mirror = world.add("mirror", 4010, "bravo");  // presents bravo's own certificate
  a.discovered["alpha-seen"] = {b.address};
  b.discovered["delta"] = {a.address};
  b.discovered["self"] = {b.address};
  world.hosts["nowhere.lan"] = {loopback(4999)};
  world.hosts["mirror.lan"] = {mirror.address};
  world.hosts["self.lan"] = {b.address};
  world.hanging_hosts.push_back("slow.lan");

  struct Case {
    std::string name;
    JoinTarget target;
    JoinFailure failure;
  };
  const std::vector<Case> cases = {
      {"unknown host",
       JoinAddress{"unknown.lan", 4000},
       {JoinCode::HostNotFound, "Could not find host unknown.lan"}},
      {"slow lookup",
       JoinAddress{"slow.lan", 4000},
       {JoinCode::HostNotFound, "Looking up host slow.lan timed out"}},
      {"own address",
       JoinAddress{"self.lan", 4001},
       {JoinCode::InvalidAddress,
        "127.0.0.1:4001 is this computer. Enter the address of another computer in the Mesh."}},
      {"own certificate",
       JoinAddress{"mirror.lan", 4010},
       {JoinCode::InvalidAddress,
        "127.0.0.1:4010 is this computer. Enter the address of another computer in the Mesh."}},
      {"nothing there",
       JoinAddress{"nowhere.lan", 4999},
       {JoinCode::JoinUnreachable, "Could not reach 127.0.0.1:4999: transport: timed out"}},
      {"no longer visible",
       DiscoveredTarget{"gone"},
       {JoinCode::DiscoveryLost, "gone is no longer visible on the LAN"}},
      {"another Node answered",
       DiscoveredTarget{"delta"},
       {JoinCode::JoinFailed, "Expected delta, but reached alpha"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rx = ask(b, c.target);
    auto reply = world.wait_reply(rx);
    ASSERT_TRUE(reply);
    ASSERT_FALSE(*reply);
    EXPECT_EQ(reply->error(), c.failure);
  }
  EXPECT_TRUE(a.pending().empty());

  // A Node that is a member of a Mesh with others cannot ask.
  ASSERT_TRUE(
      b.replica->admit_member("echo", "echo", std::nullopt, std::nullopt, a.fingerprint.bytes, {}));
  auto rx = ask(b, address_of(world, a));
  auto reply = world.wait_reply(rx);
  ASSERT_TRUE(reply && !*reply);
  EXPECT_EQ(reply->error(),
            (JoinFailure{JoinCode::AlreadyInMesh, std::string(join_text::already_in_mesh)}));
}

TEST_F(Joining, AnIpAddressIsDialledWithoutALookup) {
  // A lookup of these would never answer.
  world.hanging_hosts = {"127.0.0.1", "::1", "0.0.0.0"};
  auto rx = ask(b, JoinAddress{"127.0.0.1", a.address.port()});
  auto reply = world.wait_reply(rx);
  ASSERT_TRUE(reply && *reply) << (reply && !*reply ? reply->error().detail : "no reply");
  EXPECT_EQ((*reply)->address, a.address);
  ASSERT_TRUE(decided(a, 1, false));

  // Nobody listens on the IPv6 loopback here: the dial fails rather than the lookup.
  auto v6 = ask(b, JoinAddress{"::1", a.address.port()});
  auto v6_reply = world.wait_reply(v6);
  ASSERT_TRUE(v6_reply && !*v6_reply);
  EXPECT_EQ(v6_reply->error().code, JoinCode::JoinUnreachable) << v6_reply->error().detail;
  auto any = ask(b, JoinAddress{"0.0.0.0", a.address.port()});
  auto any_reply = world.wait_reply(any);
  ASSERT_TRUE(any_reply && !*any_reply);
  EXPECT_EQ(any_reply->error(),
            (JoinFailure{JoinCode::HostNotFound, "Could not find host 0.0.0.0"}));
}

TEST_F(Joining, TriesTheNextAddressOnlyBeforeTheMemberAnswered) {
  // The first address leads nowhere, the second to the member.
  world.hosts["two.lan"] = {loopback(4999), a.address};
  auto rx = ask(b, JoinAddress{"two.lan", 0});
  auto reply = world.wait_reply(rx);
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((*reply)->address, a.address);

  // The member answers on the first address and then refuses: the second is not tried.
  JoinNode& other = world.add("other", 4003);
  ASSERT_TRUE(decided(a, 1, false));
  world.hosts["both.lan"] = {a.address, other.address};
  auto again = ask(b, JoinAddress{"both.lan", 0});
  ASSERT_TRUE(world.wait_reply(again).value_or(std::unexpected(JoinFailure{})));
  ASSERT_TRUE(decided(a, 2, false));
  ASSERT_TRUE(world.run_until([&] { return failed(b.status()) != nullptr; }));
  EXPECT_EQ(failed(b.status())->address, a.address);
  EXPECT_TRUE(other.pending().empty());
}

// The system lookup runs on a thread of its own; virtual time waits for its answer rather than
// passing the lookup limit while the answer is on its way.
TEST(SystemResolver, AnswersInVirtualTimeHoweverFastTimeMoves) {
  base::clock::VirtualTime virtual_time;
  asio::io_context io;
  std::optional<std::optional<std::expected<std::vector<base::SocketAddr>, ResolveError>>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto resolving = system_resolver()("localhost", 9240);
        auto limited = base::async::within(joining::lookup_limit, std::move(resolving));
        got = co_await std::move(limited);
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  base::clock::advance(io, 10s);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value()) << "the lookup limit passed";
  ASSERT_TRUE(**got) << (*got)->error().text();
  EXPECT_NE(std::find(got->value()->begin(), got->value()->end(),
                      base::SocketAddr::v4({127, 0, 0, 1}, 9240)),
            got->value()->end());
}

TEST(JoinNotices, EachRequestIsShownOnceAndFailuresAreLogged) {
  base::clock::VirtualTime virtual_time;
  asio::io_context io;
  base::async::Watch<std::vector<PendingJoin>> list(std::vector<PendingJoin>{});
  std::vector<PendingJoin> shown;
  JoinNotifier notifier =
      [&](PendingJoin pending) -> asio::awaitable<std::expected<void, std::string>> {
    shown.push_back(pending);
    if (pending.id == 2) co_return std::unexpected(std::string("no desktop"));
    co_return std::expected<void, std::string>{};
  };
  base::log::TestSink sink;
  auto task =
      base::async::spawn(io, "test", join::notify_join_requests(list.subscribe(), notifier));
  PendingJoin one{"bravo", "Bravo", "123456", "ab", std::nullopt, std::nullopt, {}, {}, 1, {}};
  PendingJoin two = one;
  two.id = 2;
  two.display_name = "Bravo 2";
  list.set({one});
  base::clock::run_ready(io);
  list.set({one, two});
  base::clock::run_ready(io);
  list.set({two});
  base::clock::run_ready(io);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], one);
  EXPECT_EQ(shown[1].id, 2u);
  EXPECT_EQ(sink.find(base::log::Level::Info, join_targets::notify,
                      "asked the Desktop helper to show the join request")
                .size(),
            1u);
  EXPECT_EQ(sink.find(base::log::Level::Warn, join_targets::notify,
                      "could not show the join-request notification")
                .size(),
            1u);
  list.close();
  base::clock::run_ready(io);
  EXPECT_TRUE(task.finished());
}

TEST(JoinCodes, RefusalKindsAndLifetimes) {
  EXPECT_EQ(code_for(protocol::messages::JoinRefusal::Rejected), JoinCode::JoinRejected);
  EXPECT_EQ(code_for(protocol::messages::JoinRefusal::Expired), JoinCode::JoinExpired);
  EXPECT_EQ(code_for(protocol::messages::JoinRefusal::NameConflict), JoinCode::JoinNameConflict);
  EXPECT_EQ(code_for(protocol::messages::JoinRefusal::Ended), JoinCode::JoinRequestEnded);
  EXPECT_EQ(lifetime_ms(standard_join_timeout), 120000u);
  EXPECT_EQ(lifetime_ms(1500ms + 999us), 1500u);
  // The member's number read back; the largest it can send still ends after the answer, grace
  // included, on the clock's own nanoseconds.
  EXPECT_EQ(joining::join_lifetime(120000), 120s);
  const auto answered = base::clock::Clock::now();
  EXPECT_GT(answered + joining::join_lifetime(std::numeric_limits<std::uint64_t>::max()) +
                joining::decision_grace,
            answered + 24h);
}

}  // namespace
}  // namespace quillmere::mesh
