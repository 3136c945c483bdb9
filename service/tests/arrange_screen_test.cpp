// ArrangeScreen over a service state, with the running Node asked in virtual time.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "arrangement_canvas.hpp"
#include "arrangement_requests_fixture.hpp"
#include "quillmere/ipc/codec.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/node/runtime.hpp"
#include "quillmere/service/arrangement_edits.hpp"

namespace quillmere::service {
namespace {

using namespace std::chrono_literals;
namespace edit = arrangement_edit;
using Requests = testing::ArrangementRequests;
using testing::Canvas;
using testing::inf;
using testing::nan;
using testing::screen;
using testing::with_display;

TEST_F(Requests, ArrangeScreenWithTheNodeStopped) {
  struct Case {
    std::string screen;
    std::string expected;
  };
  Canvas(state_->replica).put(screen("kept", "desk", 1200), false, true);
  const Case cases[] = {
      {"none", "The Screen is no longer active"},
      {"kept", "The Screen is no longer active"},  // only remembered
      {"far-1", "Start the Node to arrange the displays of far"},
      {"desk-1", "System display editing is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen);
    EXPECT_EQ(arrange(c.screen), std::unexpected(c.expected));
  }
  EXPECT_EQ(message(), "before");
}

TEST_F(Requests, ArrangeScreenAsksTheRunningNode) {
  start_linked_node();
  // This Node's own Screen goes to its own Node runtime, which has no display editor here.
  EXPECT_EQ(arrange("desk-1"),
            std::unexpected(std::string("System display editing is unavailable")));

  // The owner's message on success replaces the last one.
  std::optional<std::expected<void, std::string>> answered;
  const ipc::request::ArrangeScreen request{ipc::ScreenMove{"far-1", {10, 20}}};
  asio::co_spawn(mesh_.io, arrangement_requests::handle(*state_, request),
                 [&](std::exception_ptr, std::expected<void, std::string> a) { answered = a; });
  ASSERT_TRUE(mesh_.run_until([&] { return far_requests().size() == 1; }));
  const auto asked = far_requests().front();
  EXPECT_EQ(asked.from, "desk");
  EXPECT_EQ(asked.arrangement.screen, "far-1");
  EXPECT_EQ(asked.arrangement.x, 10);
  EXPECT_EQ(asked.arrangement.y, 20);
  mesh_.manager("far").mesh_links().respond(
      asked.from, asked.request, protocol::messages::arrange_outcome::Done{"Arranged on far"});
  ASSERT_TRUE(mesh_.run_until([&] { return answered.has_value(); }));
  EXPECT_EQ(*answered, (std::expected<void, std::string>{}));
  EXPECT_EQ(message(), "Arranged on far");

  // A failure text from the owner is the answer; the message stays.
  mesh_.node("far").events.clear();
  answered.reset();
  asio::co_spawn(mesh_.io, arrangement_requests::handle(*state_, request),
                 [&](std::exception_ptr, std::expected<void, std::string> a) { answered = a; });
  ASSERT_TRUE(mesh_.run_until([&] { return far_requests().size() == 1; }));
  mesh_.manager("far").mesh_links().respond(
      far_requests().front().from, far_requests().front().request,
      protocol::messages::arrange_outcome::Failed{"No such display"});
  ASSERT_TRUE(mesh_.run_until([&] { return answered.has_value(); }));
  EXPECT_EQ(*answered, std::unexpected(std::string("No such display")));
  EXPECT_EQ(message(), "Arranged on far");

  // An owner that does not answer: the limit is 5 seconds.
  const auto asked_at = base::clock::Clock::now();
  EXPECT_EQ(arrange("far-1"),
            std::unexpected(std::string("The Node did not report the arrangement")));
  EXPECT_GE(base::clock::Clock::now() - asked_at, 5s);
  EXPECT_LT(base::clock::Clock::now() - asked_at, 5s + 100ms);
  EXPECT_EQ(message(), "Arranged on far");

  // An owner without a link, and a Node whose connection manager is gone.
  mesh::testing::write_screen(*state_->replica, "nobody-1", "nobody", 1800);
  EXPECT_EQ(arrange("nobody-1"), std::unexpected(std::string("nobody is not connected")));
  auto shut = [](ServiceState& state) -> asio::awaitable<bool> {
    auto locking = state.node_slot.lock();
    auto slot = co_await std::move(locking);
    auto shutting = (*slot)->connections->shutdown();
    auto shut_down = co_await std::move(shutting);
    co_return shut_down.has_value();
  };
  ASSERT_TRUE(mesh_.run(shut(*state_)));
  EXPECT_EQ(arrange("far-1"), std::unexpected(std::string("The Node stopped")));
  EXPECT_EQ(message(), "Arranged on far");
}

}  // namespace
}  // namespace quillmere::service
