#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/clock.hpp"

namespace quillmere::base::async {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Starts a coroutine on io and keeps its result for the test.
template <class T>
std::shared_ptr<std::optional<T>> start(asio::io_context& io, asio::awaitable<T> a) {
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(io, std::move(a), [out](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    *out = std::move(v);
  });
  return out;
}

asio::awaitable<std::vector<int>> drain(Receiver<int>& rx) {
  std::vector<int> got;
  while (auto v = co_await rx.recv()) got.push_back(*v);
  co_return got;
}

TEST(Channel, DeliversInOrderAndClosesWhenTheLastSenderGoes) {
  asio::io_context io;
  auto [tx, rx] = channel<int>();
  auto got = start(io, drain(rx));
  clock::run_ready(io);
  EXPECT_FALSE(got->has_value());  // waiting for values

  {
    Sender<int> tx2 = tx;
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx2.send(2));
    Sender<int> gone = std::move(tx);
    ASSERT_TRUE(gone.send(3));
  }
  // Both senders are gone with values still queued: those come first, then Closed.
  clock::run_ready(io);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(rx.try_recv().error(), AsyncError::Closed);
}

TEST(Channel, SendersLearnWhenTheReceiverIsGoneOrClosed) {
  auto [tx, rx] = channel<int>();
  ASSERT_TRUE(tx.send(1));
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), AsyncError::Empty);
  ASSERT_TRUE(tx.send(2));
  rx.close();
  EXPECT_EQ(tx.send(3).error(), AsyncError::Closed);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(rx.try_recv().value(), 2);  // queued before close: still delivered
  EXPECT_EQ(rx.try_recv().error(), AsyncError::Closed);

  auto [tx2, rx2] = channel<int>();
  { auto dropped = std::move(rx2); }
  EXPECT_EQ(tx2.send(1).error(), AsyncError::Closed);
}

TEST(BoundedChannel, SendWaitsForRoomAndFailsWhenTheReceiverGoes) {
  asio::io_context io;
  auto [tx, rx] = bounded_channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  EXPECT_EQ(tx.try_send(9).error(), AsyncError::Full);

  auto third = start(io, tx.send(3));
  clock::run_ready(io);
  EXPECT_FALSE(third->has_value());
  EXPECT_EQ(rx.try_recv().value(), 1);
  clock::run_ready(io);
  ASSERT_TRUE(third->has_value());
  EXPECT_TRUE(**third);
  EXPECT_EQ(rx.size(), 2u);

  auto blocked = start(io, tx.send(4));
  clock::run_ready(io);
  EXPECT_FALSE(blocked->has_value());
  { auto dropped = std::move(rx); }
  clock::run_ready(io);
  ASSERT_TRUE(blocked->has_value());
  EXPECT_EQ(blocked->value().error(), AsyncError::Closed);
}

TEST(Channel, ACancelledReceiveLosesNothing) {
  clock::VirtualTime vt;
  asio::io_context io;
  auto [tx, rx] = channel<int>();
  // The timer wins the race; the value sent afterwards must still reach the next receive.
  auto race = [&]() -> asio::awaitable<int> {
    clock::Timer t(co_await asio::this_coro::executor, 1s);
    auto r = co_await (rx.recv() || t.async_wait(asio::use_awaitable));
    co_return static_cast<int>(r.index());
  };
  auto first = start(io, race());
  clock::advance(io, 1s);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, 1);
  ASSERT_TRUE(tx.send(42));
  EXPECT_EQ(rx.try_recv().value(), 42);
}

// Tearing down a runtime destroys the coroutines still waiting. Here that destroys the last
// sender, whose wake-up goes to a strand already shut down, which destroys the waiting receiver
// on the spot; the receiver's unwinding takes the channel's lock again. A wake-up fired while
// holding that lock would hang here.
TEST(Channel, TearingDownTheRuntimeWithAWaiterAndItsLastSenderDoesNotHang) {
  std::promise<void> finished;
  auto done = finished.get_future();
  std::thread([&finished] {
    auto io = std::make_unique<asio::io_context>();
    auto [tx, rx] = channel<int>();
    auto owned = std::make_shared<Receiver<int>>(std::move(rx));
    asio::co_spawn(
        asio::make_strand(*io),
        [owned]() -> asio::awaitable<void> {
          auto got = co_await owned->recv();
          (void)got;
        },
        asio::detached);
    owned.reset();
    io->poll();
    asio::co_spawn(
        *io,
        [tx = std::move(tx), &ctx = *io]() mutable -> asio::awaitable<void> {
          ctx.stop();
          co_await asio::post(ctx, asio::use_awaitable);
        },
        asio::detached);
    io->restart();
    io->run();
    io.reset();
    finished.set_value();
  }).detach();
  if (done.wait_for(20s) != std::future_status::ready) {
    std::fprintf(stderr, "tearing down the runtime hung\n");
    std::_Exit(1);
  }
}

// A coroutine still waiting on a channel when its io_context goes is destroyed with the context,
// as one waiting on a timer is, and nothing it held is left behind: on Windows the io_context's
// destructor would otherwise wait for that waiting coroutine for ever.
TEST(Channel, AWaiterLeftWhenItsContextGoesIsDestroyedWithIt) {
  auto ends = channel<int>();
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> seen = held;
  std::promise<void> finished;
  auto done = finished.get_future();
  std::thread([&finished, rx = std::move(ends.second), held = std::move(held)]() mutable {
    {
      asio::io_context io;
      asio::co_spawn(
          asio::make_strand(io),
          [rx = std::move(rx), held = std::move(held)]() mutable -> asio::awaitable<void> {
            auto got = co_await rx.recv();
            (void)got;
          },
          asio::detached);
      io.poll();
    }
    finished.set_value();
  }).detach();
  if (done.wait_for(20s) != std::future_status::ready) {
    std::fprintf(stderr, "destroying the io_context hung\n");
    std::_Exit(1);
  }
  EXPECT_TRUE(seen.expired());
  // The receiver went with the coroutine.
  EXPECT_FALSE(ends.first.send(1));
}

// A send from another thread that wakes a receiver while the receiver's io_context goes: the
// wake posts into that context, so the context must not go before the post is done (a lookup
// thread left to end by itself answers this way when its caller's context is already going).
TEST(Channel, ASendWakingAReceiverWhoseContextGoesMeanwhileIsSafe) {
  for (int round = 0; round < 300; ++round) {
    auto [tx, rx] = channel<int>();
    std::atomic<bool> go{false};
    std::thread sender;
    {
      asio::io_context io;
      asio::co_spawn(
          asio::make_strand(io),
          [rx = std::move(rx)]() mutable -> asio::awaitable<void> {
            auto got = co_await rx.recv();
            (void)got;
          },
          asio::detached);
      io.poll();
      sender = std::thread([tx = std::move(tx), &go]() mutable {
        while (!go.load()) std::this_thread::yield();
        (void)tx.send(1);
      });
      go.store(true);
    }
    sender.join();
  }
}

// A send whose wake resumes in place runs a waiting receiver on the sender's thread before the
// wake is let go, when that thread runs the receiver's loop and its strand is idle; a posted
// wake, or one fired from a thread outside the loop, leaves the receiver to the loop.
TEST(Channel, AnInPlaceWakeRunsTheIdleReceiverOnTheSendersThread) {
  struct Case {
    const char* name;
    Resume how;
    bool from_the_loop;
    bool in_place;
  };
  for (const Case c : {Case{"in place, on the loop", Resume::InPlace, true, true},
                       Case{"posted, on the loop", Resume::Posted, true, false},
                       Case{"in place, outside the loop", Resume::InPlace, false, false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [tx, rx] = channel<int>();
    std::vector<int> seen;
    std::thread::id receiver_thread;
    asio::co_spawn(
        asio::make_strand(io),
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          while (auto v = co_await rx.recv()) {
            seen.push_back(*v);
            receiver_thread = std::this_thread::get_id();
          }
        },
        asio::detached);
    io.poll();  // the receiver waits
    std::optional<std::vector<int>> seen_when_let_go;
    auto send = [&] {
      {
        Wakeups wake(c.how);
        ASSERT_TRUE(tx.send(7, wake));
        EXPECT_TRUE(seen.empty());  // not before the wake is let go
      }
      seen_when_let_go = seen;
    };
    if (c.from_the_loop) {
      asio::post(io, send);
      io.poll();
    } else {
      send();
      io.poll();
    }
    ASSERT_TRUE(seen_when_let_go.has_value());
    EXPECT_EQ(*seen_when_let_go, c.in_place ? std::vector<int>{7} : std::vector<int>{});
    EXPECT_EQ(seen, std::vector<int>{7});
    EXPECT_EQ(receiver_thread, std::this_thread::get_id());
    { auto gone = std::move(tx); }
    io.poll();
  }
}

TEST(BoundedChannel, ManyThreadsLoseAndReorderNothing) {
  constexpr int producers = 4, per_producer = 2000;
  asio::io_context io;
  auto [tx, rx] = bounded_channel<std::pair<int, int>>(8);
  for (int p = 0; p < producers; ++p) {
    asio::co_spawn(
        io,
        [p, tx = tx]() mutable -> asio::awaitable<void> {
          for (int i = 0; i < per_producer; ++i) {
            if (!co_await tx.send({p, i})) co_return;
          }
        },
        asio::detached);
  }
  { auto unused = std::move(tx); }
  std::map<int, int> next;
  int total = 0;
  bool ordered = true;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto v = co_await rx.recv()) {
          ordered = ordered && next[v->first] == v->second;
          next[v->first] = v->second + 1;
          ++total;
        }
      },
      asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, producers * per_producer);
  EXPECT_TRUE(ordered);
}

// A receive that resumes as a continuation runs on the thread whose handler sent, right after that
// handler, instead of on whichever idle thread of the pool a post wakes. Each value is sent only
// once the receiver waits for it (a value already queued is taken on the receiver's own thread).
TEST(Channel, AContinuedReceiveResumesOnTheThreadThatSent) {
#ifdef _WIN32
  // asio's completion-port loop queues a continuation on the port while another thread waits
  // there, and that thread may take it: the saving is the Linux scheduler's alone.
  GTEST_SKIP() << "a continuation may run on any thread of a completion-port loop";
#endif
  constexpr int rounds = 200;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto [tx, rx] = channel<std::thread::id>();
  auto [ready_tx, ready_rx] = channel<bool>();
  std::atomic<int> elsewhere{0};
  asio::co_spawn(
      io,
      [&, ready = std::move(ready_tx)]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < rounds; ++i) {
          (void)ready.send(true);
          auto sender = co_await rx.recv(Resume::Continued);
          if (!sender) co_return;
          if (*sender != std::this_thread::get_id()) ++elsewhere;
        }
      },
      asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  for (int i = 0; i < rounds; ++i) {
    while (!ready_rx.try_recv()) std::this_thread::yield();
    // The receiver is about to wait: give it the moment to.
    std::this_thread::sleep_for(1ms);
    asio::post(io, [&tx = tx] { (void)tx.send(std::this_thread::get_id()); });
  }
  work.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(elsewhere.load(), 0);
}

}  // namespace
}  // namespace quillmere::base::async
