#include "quillmere/platform/desktop.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "quillmere/base/clock.hpp"

namespace quillmere::platform {
namespace {

// Counts how often a waiter on the subscription woke, each wake-up re-arming the wait. The
// waiting coroutine owns what it touches, so the io_context may outlive the Waiter.
struct Waiter {
  struct State {
    base::async::WatchReceiver<bool> rx;
    int wakes = 0;
    bool last = false;
    bool closed = false;
  };
  Waiter(asio::io_context& io, base::async::WatchReceiver<bool> rx)
      : state(std::make_shared<State>(State{std::move(rx)})) {
    asio::co_spawn(io, loop(state), [](std::exception_ptr) {});
  }
  static asio::awaitable<void> loop(std::shared_ptr<State> s) {
    while (true) {
      auto v = co_await s->rx.changed();
      if (!v) {
        s->closed = true;
        co_return;
      }
      ++s->wakes;
      s->last = *v;
    }
  }
  int wakes() const { return state->wakes; }
  std::shared_ptr<State> state;
};

TEST(DesktopState, ClearWakesOnlyWhenItWasTrue) {
  asio::io_context io;
  DesktopStateCell cell(false);
  Waiter waiter(io, cell.subscribe());
  base::clock::run_ready(io);

  cell.clear();  // already false: nobody wakes
  base::clock::run_ready(io);
  EXPECT_EQ(waiter.wakes(), 0);

  cell.set(true);
  base::clock::run_ready(io);
  EXPECT_EQ(waiter.wakes(), 1);
  EXPECT_TRUE(cell.accepts_insertion());

  cell.clear();  // true -> false wakes
  base::clock::run_ready(io);
  EXPECT_EQ(waiter.wakes(), 2);
  EXPECT_FALSE(waiter.state->last);
  EXPECT_FALSE(cell.accepts_insertion());

  cell.clear();
  base::clock::run_ready(io);
  EXPECT_EQ(waiter.wakes(), 2);
}

TEST(DesktopState, AFixedTrueCellNeverChanges) {
  asio::io_context io;
  auto rx = DesktopStateCell::always_true();
  EXPECT_TRUE(rx.peek());
  Waiter waiter(io, std::move(rx));
  base::clock::run_ready(io);
  EXPECT_EQ(waiter.wakes(), 0);
  EXPECT_TRUE(waiter.state->closed);
}

// Displays whose apply and read answer as told.
class ScriptedDisplays final : public Displays {
 public:
  ScriptedDisplays(Outcome<> apply, Outcome<std::vector<domain::Screen>> read)
      : apply_(std::move(apply)), read_(std::move(read)) {}
  std::string describe() const override { return "ScriptedDisplays"; }
  Outcome<std::vector<domain::Screen>> read(std::string_view) override {
    EXPECT_TRUE(applied_) << "read before apply";
    return read_;
  }
  Outcome<std::optional<DisplayChanges>> watch() override { return std::nullopt; }
  Outcome<> apply(std::string_view, const DisplayPlacement&) override {
    applied_ = true;
    return apply_;
  }

 private:
  Outcome<> apply_;
  Outcome<std::vector<domain::Screen>> read_;
  bool applied_ = false;
};

TEST(Displays, ApplyAndReadBackAlwaysReads) {
  const std::vector<domain::Screen> screens{domain::Screen::new_assumed("alpha", 0, 0)};
  const auto fail = [](const char* text) { return std::unexpected(std::string(text)); };
  struct Case {
    const char* name;
    Outcome<> apply;
    Outcome<std::vector<domain::Screen>> read;
    Outcome<AppliedArrangement> expected;
  };
  const Case cases[] = {
      {"both good", {}, screens, AppliedArrangement{screens, std::nullopt}},
      {"apply failed, read good", fail("display busy"), screens,
       AppliedArrangement{screens, "display busy"}},
      {"read failed after a good apply",
       {},
       fail("query failed"),
       fail("Could not read the applied arrangement: query failed")},
      {"both failed", fail("display busy"), fail("query failed"),
       fail("display busy. Could not read arrangement: query failed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDisplays displays(c.apply, c.read);
    EXPECT_EQ(
        displays.apply_and_read_back("alpha", DisplayPlacement{"a", "b", domain::Edge::Left, 0}),
        c.expected);
  }
}

TEST(NoopPortalOutput, IgnoresEverything) {
  NoopPortalOutput output;
  output.program(PortalProgram{"ripple", 1, {{1, 2, 3}}, {}});
  output.draw({PortalLayer{}});
  output.crossings({CrossingStrip{}});
  EXPECT_TRUE(output.take_failures().empty());
}

}  // namespace
}  // namespace quillmere::platform
