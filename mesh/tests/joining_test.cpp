// The join flow on both sides over the in-memory transport, in virtual time: approval,
// rejection, expiry, withdrawal and the checks on arrival.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <exception>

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

TEST_F(Joining, ApprovalAdmitsTheAskingNodeWithTheSameCodeOnBothSides) {
  const JoinWaiting waiting = ask_and_wait(b);
  const auto pending = a.pending();
  ASSERT_EQ(pending.size(), 1u);
  const PendingJoin& request = pending[0];
  EXPECT_EQ(request.id, 1u);
  EXPECT_EQ(request.node_id, "bravo");
  EXPECT_EQ(request.fingerprint, b.fingerprint);
  EXPECT_EQ(request.token.size(), 32u);
  EXPECT_EQ(request.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_LE(request.deadline - base::clock::Clock::now(), 120s);

  EXPECT_EQ(waiting.member, "alpha");
  EXPECT_EQ(waiting.code, request.code);
  EXPECT_EQ(waiting.code, transport::endpoint::verification_code(a.fingerprint, b.fingerprint));
  EXPECT_EQ(waiting.address, a.address);
  EXPECT_EQ(std::get<JoinWaiting>(b.status()), waiting);

  ASSERT_TRUE(decided(a, request.id, true));
  ASSERT_TRUE(world.run_until([&] { return !a.links.empty() && !b.links.empty(); }));

  // B took over A's Mesh, keeps A as its sponsor and sends JoinConfirm first on the link.
  EXPECT_EQ(b.joined_events, 1);
  EXPECT_EQ(b.flow->sponsor(), "alpha");
  EXPECT_EQ(b.links[0].peer, "alpha");
  EXPECT_EQ(b.links[0].dialed_by, "bravo");
  ASSERT_TRUE(b.first_messages[0]);
  EXPECT_NE(b.first_messages[0]->get_if<protocol::messages::JoinConfirm>(), nullptr);
  EXPECT_FALSE(b.replica->is_alone());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(b.status()));
  // A admitted B with its certificate and keeps the join connection as its link.
  const auto view = a.replica->view();
  const Member* admitted = find_active_member(*view, "bravo");
  ASSERT_NE(admitted, nullptr);
  EXPECT_EQ(admitted->fingerprint, b.fingerprint.bytes);
  EXPECT_EQ(a.links[0].peer, "bravo");
  EXPECT_EQ(a.links[0].dialed_by, "bravo");
  EXPECT_FALSE(a.first_messages[0]);
  EXPECT_TRUE(a.pending().empty());
  EXPECT_EQ(a.links[0].connection->close_reason(), std::nullopt);

  b.flow->caught_up_with_sponsor();
  EXPECT_EQ(std::get<join_status::Joined>(b.status()).member, "alpha");
  EXPECT_EQ(b.flow->sponsor(), std::nullopt);
  EXPECT_EQ(b.flow->completed().peek(), 1u);
}

TEST_F(Joining, RejectionAndExpiryEndWithTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(Joining&, const PendingJoin&)> act;
    JoinFailure failure;
  };
  const std::vector<Case> cases = {
      {"rejected",
       [](Joining& t, const PendingJoin& p) { EXPECT_TRUE(t.decided(t.a, p.id, false)); },
       {JoinCode::JoinRejected, "alpha rejected the request"}},
      {"expired",
       [](Joining& t, const PendingJoin&) { t.world.advance(120s); },
       {JoinCode::JoinExpired, "The request expired"}},
  };
  std::uint16_t port = 4100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::TestSink sink;
    JoinNode& asker = world.add("asker-" + c.name, port++);
    ask_and_wait(asker);
    const auto pending = a.pending();
    ASSERT_EQ(pending.size(), 1u);
    c.act(*this, pending[0]);
    ASSERT_TRUE(world.run_until([&] { return failed(asker.status()) != nullptr; }));
    EXPECT_EQ(failed(asker.status())->failure, c.failure);
    EXPECT_EQ(failed(asker.status())->address, a.address);
    EXPECT_TRUE(sink.contains(base::log::Level::Warn, targets::joins, "the join request ended"));
    EXPECT_TRUE(a.pending().empty());
    EXPECT_TRUE(asker.links.empty());
    EXPECT_TRUE(asker.replica->is_alone());
  }
}

TEST_F(Joining, WithdrawingEndsTheRequestOnTheMember) {
  base::log::TestSink sink;
  ask_and_wait(b);
  ASSERT_EQ(a.pending().size(), 1u);
  auto [tx, rx] = base::async::bounded_channel<bool>(1);
  b.flow->cancel(command::CancelJoin{std::move(tx)});
  EXPECT_EQ(rx.try_recv().value_or(false), true);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(b.status()));
  ASSERT_TRUE(world.run_until([&] { return a.pending().empty(); }));
  EXPECT_TRUE(
      sink.contains(base::log::Level::Info, targets::joins, "the Node that asked to join gave up"));
  EXPECT_EQ(decided(a, 1, true).error(),
            (JoinFailure{JoinCode::JoinRequestEnded, "The join request expired or was withdrawn"}));
  // Without a running attempt cancelling only answers.
  auto [again_tx, again_rx] = base::async::bounded_channel<bool>(1);
  b.flow->cancel(command::CancelJoin{std::move(again_tx)});
  EXPECT_EQ(again_rx.try_recv().value_or(false), true);
}

// The asker went away and its request's serve task has ended, but the manager has not handled
// the withdrawal yet: the request is still listed, and approving it must fail, not admit.
TEST_F(Joining, ApprovingARequestWhoseAskerLeftBeforeTheManagerNoticed) {
  ask_and_wait(b);
  a.tasks[0].abort();  // A's event loop: the withdrawal stays unhandled
  auto [tx, rx] = base::async::bounded_channel<bool>(1);
  b.flow->cancel(command::CancelJoin{std::move(tx)});
  world.advance(1s);
  ASSERT_EQ(a.pending().size(), 1u);
  EXPECT_EQ(decided(a, a.pending()[0].id, true).error(),
            (JoinFailure{JoinCode::JoinRequestEnded, "bravo no longer waits to join"}));
  EXPECT_TRUE(a.pending().empty());
  EXPECT_TRUE(a.links.empty());
}

TEST_F(Joining, ApprovingARequestWithdrawsThisNodesOwnJoin) {
  ask_and_wait(b);
  JoinNode& c = world.add("charlie", 4003);
  world.hosts["bravo.lan"] = {b.address};
  auto rx = ask(c, JoinAddress{"bravo.lan", b.address.port()});
  ASSERT_TRUE(world.wait_reply(rx).value_or(std::unexpected(JoinFailure{})));
  ASSERT_TRUE(decided(b, 1, true));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(b.status()));
  ASSERT_TRUE(world.run_until([&] { return a.pending().empty() && !b.links.empty(); }));
  EXPECT_EQ(b.links[0].peer, "charlie");
}

TEST_F(Joining, ANewJoinWithdrawsTheOneStillWaiting) {
  // A new join while an earlier caller still waits tells that caller it was withdrawn.
  world.hanging_hosts.push_back("slow.lan");
  auto first = ask(b, JoinAddress{"slow.lan", 4000});
  world.settle();
  auto second = ask(b, address_of(world, a));
  auto first_reply = world.wait_reply(first);
  ASSERT_TRUE(first_reply && !*first_reply);
  EXPECT_EQ(first_reply->error(),
            (JoinFailure{JoinCode::JoinRequestEnded, "The join request was withdrawn"}));
  auto second_reply = world.wait_reply(second);
  EXPECT_TRUE(second_reply && *second_reply);
}

TEST_F(Joining, ANewerRequestOfTheSameNodeReplacesTheFirst) {
  JoinNode& twin = world.add("bravo", 4002, "bravo-again");
  ask_and_wait(b);
  ask_and_wait(twin);
  ASSERT_TRUE(world.run_until([&] { return failed(b.status()) != nullptr; }));
  EXPECT_EQ(failed(b.status())->failure,
            (JoinFailure{JoinCode::JoinRequestEnded, "A newer request replaced this one"}));
  const auto pending = a.pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, 2u);
  EXPECT_EQ(pending[0].fingerprint, twin.fingerprint);
}

TEST_F(Joining, OnlySoManyRequestsWaitAtOnceButANodeStillReplacesItsOwn) {
  std::vector<JoinNode*> waiting;
  for (std::size_t i = 0; i < max_pending_joins; ++i) {
    JoinNode& asker = world.add("asker-" + std::to_string(i), std::uint16_t(4300 + i));
    ask_and_wait(asker);
    waiting.push_back(&asker);
  }
  ASSERT_EQ(a.pending().size(), max_pending_joins);

  base::log::TestSink sink;
  JoinNode& late = world.add("late", 4299);
  auto rx = ask(late, address_of(world, a));
  auto reply = world.wait_reply(rx);
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error(), (JoinFailure{JoinCode::JoinRequestEnded,
                                         "Too many requests are waiting; try again later"}));
  EXPECT_TRUE(sink.contains(base::log::Level::Warn, targets::joins, "refused a join request"));
  EXPECT_EQ(a.pending().size(), max_pending_joins);

  // A Node that waits already asks again: its newer request replaces its own.
  JoinNode& again = world.add("asker-0", 4298, "asker-0-again");
  ask_and_wait(again);
  ASSERT_TRUE(world.run_until([&] { return failed(waiting[0]->status()) != nullptr; }));
  EXPECT_EQ(failed(waiting[0]->status())->failure,
            (JoinFailure{JoinCode::JoinRequestEnded, "A newer request replaced this one"}));
  const auto pending = a.pending();
  ASSERT_EQ(pending.size(), max_pending_joins);
  EXPECT_EQ(pending.back().fingerprint, again.fingerprint);

  // Once one request has ended, another Node may ask.
  ASSERT_TRUE(decided(a, pending.front().id, false));
  ask_and_wait(late);
  EXPECT_EQ(a.pending().size(), max_pending_joins);
}

TEST_F(Joining, ArrivalChecksRefuseAtOnce) {
  b.confirms = false;
  ask_and_wait(b);
  ASSERT_TRUE(
      decided(a, 1, true));  // bravo is being approved until it confirms, which it never does
  const auto charlie =
      transport::endpoint::Fingerprint::of_certificate(fake_identity("charlie").cert_der);
  ASSERT_TRUE(a.replica->admit_member("charlie", "charlie", std::nullopt, std::nullopt,
                                      charlie.bytes, {loopback(4999)}));
  struct Case {
    std::string name;
    std::string id;
    std::string cert;
    std::optional<JoinFailure> refusal;
  };
  const std::vector<Case> cases = {
      {"own name", "alpha", "other-alpha",
       JoinFailure{JoinCode::JoinNameConflict, "This Mesh already has a computer named alpha"}},
      {"being approved", "bravo", "bravo-2",
       JoinFailure{JoinCode::JoinRequestEnded, "A previous request is already being approved"}},
      {"member with another certificate", "charlie", "impostor",
       JoinFailure{JoinCode::JoinNameConflict,
                   "This Mesh already has a computer named charlie. Remove it before admitting "
                   "another one with "
                   "that name."}},
      {"the same member asking again", "charlie", "charlie", std::nullopt},
  };
  std::uint16_t port = 4200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::TestSink sink;
    JoinNode& asker = world.add(c.id, port++, c.cert);
    auto rx = ask(asker, address_of(world, a));
    auto reply = world.wait_reply(rx);
    ASSERT_TRUE(reply);
    const auto pending = a.pending();
    const bool listed = std::any_of(pending.begin(), pending.end(), [&](const PendingJoin& p) {
      return p.fingerprint == asker.fingerprint;
    });
    if (c.refusal) {
      ASSERT_FALSE(*reply);
      EXPECT_EQ(reply->error(), *c.refusal);
      EXPECT_TRUE(sink.contains(base::log::Level::Warn, targets::joins, "refused a join request"));
      EXPECT_FALSE(listed);
    } else {
      ASSERT_TRUE(*reply) << reply->error().detail;
      EXPECT_TRUE(listed);
    }
  }
  // Without its confirmation within 10 s bravo is not admitted, and may ask again.
  world.advance(11s);
  EXPECT_EQ(find_member(*a.replica->view(), "bravo"), nullptr);
  JoinNode& again = world.add("bravo", port++, "bravo-3");
  auto rx = ask(again, address_of(world, a));
  auto reply = world.wait_reply(rx);
  ASSERT_TRUE(reply && *reply);
}

TEST_F(Joining, DecisionsOnRequestsThatEnded) {
  a.ticking = false;
  ask_and_wait(b);
  const PendingJoin request = a.pending().at(0);
  // Exactly at the deadline the request counts as expired, and the asker is told so.
  world.advance(request.deadline - base::clock::Clock::now());
  EXPECT_EQ(decided(a, request.id, true).error(),
            (JoinFailure{JoinCode::JoinExpired, "The request expired"}));
  ASSERT_TRUE(world.run_until([&] { return failed(b.status()) != nullptr; }));
  EXPECT_EQ(failed(b.status())->failure,
            (JoinFailure{JoinCode::JoinExpired, "The request expired"}));
  EXPECT_EQ(decided(a, 99, false).error(),
            (JoinFailure{JoinCode::JoinRequestEnded, "The join request expired or was withdrawn"}));
}

TEST_F(Joining, TheAskingSideGivesUp125SecondsAfterTheAnswer) {
  a.ticking = false;  // the member never ends the request itself
  ask_and_wait(b);
  world.advance(124s);
  EXPECT_TRUE(std::holds_alternative<JoinWaiting>(b.status()));
  world.advance(2s);
  ASSERT_NE(failed(b.status()), nullptr);
  EXPECT_EQ(failed(b.status())->failure,
            (JoinFailure{JoinCode::JoinExpired, "The request expired"}));
}

TEST_F(Joining, ANameTakenBeforeTheConfirmationClosesTheJoinConnection) {
  b.confirms = false;
  ask_and_wait(b);
  ASSERT_TRUE(decided(a, 1, true));
  ASSERT_TRUE(world.run_until([&] { return !b.links.empty(); }));
  const auto other =
      transport::endpoint::Fingerprint::of_certificate(fake_identity("another bravo").cert_der);
  ASSERT_TRUE(
      a.replica->admit_member("bravo", "bravo", std::nullopt, std::nullopt, other.bytes, {}));
  const PeerMessage confirm(protocol::messages::JoinConfirm{});
  auto* send = b.links[0].send.get();
  b.tasks.push_back(
      base::async::spawn(world.io, "test", [send, confirm]() -> asio::awaitable<void> {
        auto writing = transport::streams::write_message(*send, confirm);
        (void)co_await std::move(writing);
      }));
  ASSERT_TRUE(world.run_until([&] { return b.links[0].connection->close_reason().has_value(); }));
  EXPECT_EQ(b.links[0].connection->close_reason()->reason, "The Node name is already in use");
  EXPECT_TRUE(a.links.empty());
  EXPECT_EQ(find_active_member(*a.replica->view(), "bravo")->fingerprint, other.bytes);
}

}  // namespace
}  // namespace quillmere::mesh
