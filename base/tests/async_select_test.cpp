#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/io_context.hpp>
#include <set>
#include <vector>

#include "quillmere/base/async/broadcast.hpp"
#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/async/deadline.hpp"
#include "quillmere/base/async/select.hpp"
#include "quillmere/base/async/watch.hpp"
#include "quillmere/base/clock.hpp"

namespace quillmere::base::async {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Starts a coroutine function on io (co_spawn keeps the lambda and its captures alive) and keeps
// its result for the test.
template <class F, class T = typename std::invoke_result_t<F>::value_type>
std::shared_ptr<std::optional<T>> start(asio::io_context& io, F f) {
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(io, std::move(f), [out](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    *out = std::move(v);
  });
  return out;
}

TEST(Select, TakesOneValuePerPassFromMixedSourcesAndLosesNone) {
  asio::io_context io;
  auto [tx, commands] = channel<int>();
  Broadcast<int> changes_tx(16);
  auto changes = changes_tx.subscribe();
  Watch<int> view(0);
  auto views = view.subscribe();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(tx.send(i));
    changes_tx.send(100 + i);
  }
  view.set(7);

  // 11 passes: 5 commands, 5 changes, 1 view change (the watch only reports its latest value).
  auto passes = start(io, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (int n = 0; n < 11; ++n) {
      auto r = co_await select(commands, changes, views);
      switch (r.index()) {
        case 0:
          got.push_back(std::get<0>(r).value());
          break;
        case 1:
          got.push_back(std::get<1>(r).value());
          break;
        case 2:
          got.push_back(1000 + std::get<2>(r).value());
          break;
      }
    }
    co_return got;
  });
  clock::run_ready(io);
  ASSERT_TRUE(passes->has_value());
  std::multiset<int> got((*passes)->begin(), (*passes)->end());
  EXPECT_EQ(got, (std::multiset<int>{0, 1, 2, 3, 4, 100, 101, 102, 103, 104, 1007}));
  // Per source the order is kept.
  std::vector<int> cmds;
  for (int v : **passes)
    if (v < 100) cmds.push_back(v);
  EXPECT_EQ(cmds, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(commands.try_recv().error(), AsyncError::Empty);
}

TEST(Select, StartsAtARandomSourceSoNoReadySourceStarves) {
  asio::io_context io;
  auto [atx, a] = channel<int>();
  auto [btx, b] = channel<int>();
  constexpr int passes = 400;
  for (int i = 0; i < passes; ++i) {
    ASSERT_TRUE(atx.send(i));
    ASSERT_TRUE(btx.send(i));
  }
  auto firsts = start(io, [&]() -> asio::awaitable<int> {
    int from_a = 0;
    for (int n = 0; n < passes; ++n) {
      if ((co_await select(a, b)).index() == 0) ++from_a;
    }
    co_return from_a;
  });
  clock::run_ready(io);
  ASSERT_TRUE(firsts->has_value());
  // Both always ready: a fixed starting source would give 0 or 400.
  EXPECT_GT(**firsts, 120);
  EXPECT_LT(**firsts, 280);
}

TEST(Select, WaitsUntilAnySourceIsReadyAndACancelledWaitTakesNothing) {
  clock::VirtualTime vt;
  asio::io_context io;
  auto [atx, a] = channel<int>();
  auto [btx, b] = channel<int>();
  auto waiting = start(io, [&]() -> asio::awaitable<int> {
    auto r = co_await select(a, b);
    co_return std::get<1>(r).value();
  });
  clock::run_ready(io);
  EXPECT_FALSE(waiting->has_value());
  ASSERT_TRUE(btx.send(5));
  clock::run_ready(io);
  EXPECT_EQ(waiting->value(), 5);

  // A select that loses a race against a timer leaves both channels untouched.
  auto lost = start(io, [&]() -> asio::awaitable<std::size_t> {
    clock::Timer t(co_await asio::this_coro::executor, 1s);
    auto r = co_await (select(a, b) || t.async_wait(asio::use_awaitable));
    co_return r.index();
  });
  clock::advance(io, 1s);
  // operator|| flattens a variant operand: indices 0 and 1 are select's, 2 is the timer's.
  EXPECT_EQ(lost->value(), 2u);
  ASSERT_TRUE(atx.send(8));
  EXPECT_EQ(a.try_recv().value(), 8);
}

TEST(Interval, TicksOncePerPeriodInVirtualTimeAndDoesNotMakeUpMissedTicks) {
  clock::VirtualTime vt;
  asio::io_context io;
  auto [tx, rx] = channel<int>();
  std::vector<double> ticks;
  std::vector<int> values;
  auto since = [](clock::TimePoint t) {
    return std::chrono::duration<double>(t - clock::VirtualTime::origin).count();
  };
  auto loop = start(io, [&]() -> asio::awaitable<bool> {
    Interval tick(co_await asio::this_coro::executor, 100ms);
    while (true) {
      auto r = co_await select(rx, tick);
      if (r.index() == 1) {
        ticks.push_back(since(std::get<1>(r)));
      } else if (auto v = std::get<0>(r)) {
        values.push_back(*v);
      } else {
        co_return true;  // closed
      }
    }
  });
  clock::advance(io, 350ms);
  ASSERT_TRUE(tx.send(1));
  clock::run_ready(io);
  EXPECT_EQ(ticks, (std::vector<double>{0.1, 0.2, 0.3}));
  EXPECT_EQ(values, (std::vector<int>{1}));
  { auto gone = std::move(tx); }
  clock::run_ready(io);
  EXPECT_TRUE(loop->has_value());

  Interval late(io.get_executor(), 100ms);
  clock::advance(io, 1s);  // nobody took the ten ticks that fell due
  EXPECT_TRUE(late.try_select().has_value());
  EXPECT_FALSE(late.try_select().has_value());
  clock::advance(io, 100ms);
  EXPECT_TRUE(late.try_select().has_value());
}

// Other sources win most passes: the interval still ticks on its period, and a deadline moved
// to a later instant never fires at the earlier one.
TEST(Deadline, KeepsItsInstantWhileOtherSourcesWinAndMovesWithIt) {
  clock::VirtualTime vt;
  asio::io_context io;
  auto [tx, rx] = channel<int>();
  std::vector<double> deadlines;
  std::vector<double> ticks;
  auto ms = [](clock::TimePoint t) {
    return std::chrono::duration<double, std::milli>(t - clock::VirtualTime::origin).count();
  };
  auto loop = start(io, [&]() -> asio::awaitable<bool> {
    Deadline due(co_await asio::this_coro::executor);
    Interval tick(co_await asio::this_coro::executor, 8ms);
    due.set(clock::VirtualTime::origin + 30ms);
    int values = 0;
    while (true) {
      auto r = co_await select(rx, due, tick);
      if (r.index() == 0) {
        if (!std::get<0>(r)) co_return true;
        if (++values == 10) due.set(clock::VirtualTime::origin + 50ms);
      } else if (r.index() == 1) {
        deadlines.push_back(ms(std::get<1>(r)));
      } else {
        ticks.push_back(ms(std::get<2>(r)));
      }
    }
  });
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(tx.send(i));
    clock::advance(io, 1ms);
  }
  EXPECT_EQ(deadlines, (std::vector<double>{50}));
  EXPECT_EQ(ticks, (std::vector<double>{8, 16, 24, 32, 40, 48, 56}));
  { auto gone = std::move(tx); }
  clock::run_ready(io);
  EXPECT_TRUE(loop->has_value());
}

// The asio 1.22 pieces the code base leans on, run on our clock under g++ 12 / C++23.
TEST(AsioWithVirtualTime, AwaitableOperatorsAndExperimentalChannelsRun) {
  clock::VirtualTime vt;
  asio::io_context io;
  auto sleep = [](clock::Duration d) -> asio::awaitable<double> {
    clock::Timer t(co_await asio::this_coro::executor, d);
    auto [ec] = co_await t.async_wait(use_tuple);
    co_return ec
        ? -1.0
        : std::chrono::duration<double>(clock::Clock::now() - clock::VirtualTime::origin).count();
  };
  auto both = start(io, [&]() -> asio::awaitable<double> {
    auto [a, b] = co_await (sleep(1s) && sleep(3s));
    co_return a + b;
  });
  auto first = start(io, [&]() -> asio::awaitable<std::size_t> {
    auto r = co_await (sleep(2s) || sleep(5s));
    co_return r.index();
  });
  auto channel_value = start(io, [&]() -> asio::awaitable<int> {
    asio::experimental::channel<void(asio::error_code, int)> ch(co_await asio::this_coro::executor,
                                                                1);
    co_await ch.async_send(asio::error_code{}, 9, asio::use_awaitable);
    auto [ec, v] = co_await ch.async_receive(use_tuple);
    co_return ec ? -1 : v;
  });
  clock::advance(io, 2s);
  EXPECT_EQ(first->value(), 0u);
  EXPECT_EQ(channel_value->value(), 9);
  EXPECT_FALSE(both->has_value());
  clock::advance(io, 1s);
  EXPECT_EQ(both->value(), 4.0);
  EXPECT_TRUE(io.stopped());  // the losing 5 s sleep was cancelled, not left waiting
}

}  // namespace
}  // namespace quillmere::base::async
