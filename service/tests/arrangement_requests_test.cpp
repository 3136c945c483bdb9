// The canvas edits among the arrangement requests over a service state, in virtual time.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "arrangement_canvas.hpp"
#include "arrangement_requests_fixture.hpp"
#include "quillmere/ipc/codec.hpp"
#include "quillmere/mesh/replica.hpp"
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

TEST_F(Requests, CanvasEditsAnswerTheirTexts) {
  using Answer = std::expected<void, std::string>;
  const ipc::request::SetTopology set{domain::Topology{0, {screen("desk-1", "desk", 25)}}};
  EXPECT_EQ(mesh_.run(arrangement_requests::handle(*state_, set)), Answer{});
  EXPECT_EQ(replica_topology(*state_).screen("desk-1")->x, 25);

  const ipc::request::MoveNode move{"far", {0, 10}};
  EXPECT_EQ(mesh_.run(arrangement_requests::handle(*state_, move)), Answer{});
  EXPECT_EQ(replica_topology(*state_).screen("far-1")->y, 10);

  const ipc::request::ResetScreenSize reset{"none"};
  EXPECT_EQ(mesh_.run(arrangement_requests::handle(*state_, reset)),
            std::unexpected(std::string("The Screen is no longer in the Topology")));

  const ipc::request::ResizeScreen no_display{ipc::ScreenResize{"desk-1", {0, 0}, {400, 300}}};
  EXPECT_EQ(mesh_.run(arrangement_requests::handle(*state_, no_display)),
            std::unexpected(std::string("The Screen has no display to take its proportions from")));
}

// A non-finite origin is answered at once, even while another arrangement request holds the lock.
TEST_F(Requests, AnInvalidPlacementDoesNotWaitForTheLock) {
  auto hold =
      [](ServiceState& state) -> asio::awaitable<std::optional<base::async::AsyncMutex::Guard>> {
    auto locking = state.arrangement_lock.lock();
    auto guard = co_await std::move(locking);
    co_return std::move(guard);
  };
  auto held = mesh_.run(hold(*state_));
  for (domain::Point origin : {domain::Point{nan, 0}, domain::Point{0, inf}}) {
    const ipc::request::ResizeScreen request{ipc::ScreenResize{"desk-1", origin, {400, 300}}};
    EXPECT_EQ(mesh_.run(arrangement_requests::handle(*state_, request), 1s),
              std::unexpected(std::string("Invalid Screen placement")));
  }
  // A valid one waits for the lock.
  std::optional<std::expected<void, std::string>> answered;
  const ipc::request::ResizeScreen valid{ipc::ScreenResize{"desk-1", {0, 0}, {400, 300}}};
  asio::co_spawn(mesh_.io, arrangement_requests::handle(*state_, valid),
                 [&](std::exception_ptr, std::expected<void, std::string> a) { answered = a; });
  EXPECT_FALSE(mesh_.run_until([&] { return answered.has_value(); }, 1s));
  held.reset();
  ASSERT_TRUE(mesh_.run_until([&] { return answered.has_value(); }, 1s));
  EXPECT_EQ(*answered,
            std::unexpected(std::string("The Screen has no display to take its proportions from")));
}

}  // namespace
}  // namespace quillmere::service
