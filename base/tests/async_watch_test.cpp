#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <utility>
#include <vector>

#include "quillmere/base/async/broadcast.hpp"
#include "quillmere/base/async/watch.hpp"
#include "quillmere/base/clock.hpp"

namespace quillmere::base::async {
namespace {

template <class T>
std::shared_ptr<std::optional<T>> start(asio::io_context& io, asio::awaitable<T> a) {
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(io, std::move(a), [out](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    *out = std::move(v);
  });
  return out;
}

TEST(Watch, ReceiversWakeOnANewVersionAndReadTheLatestValue) {
  asio::io_context io;
  Watch<int> cell(1);
  auto a = cell.subscribe();
  auto b = cell.subscribe();
  EXPECT_FALSE(a.has_changed());
  auto wa = start(io, a.changed());
  auto wb = start(io, b.changed());
  clock::run_ready(io);
  EXPECT_FALSE(wa->has_value());

  cell.set(2);
  cell.set(3);  // receivers may skip 2, never the latest
  clock::run_ready(io);
  EXPECT_EQ(wa->value().value(), 3);
  EXPECT_EQ(wb->value().value(), 3);
  EXPECT_FALSE(a.has_changed());

  // A count raised in place, as a "caught up" counter is.
  cell.modify([](int& v) { v += 1; });
  EXPECT_TRUE(a.has_changed());
  EXPECT_EQ(a.get(), 4);
  EXPECT_FALSE(a.has_changed());
  EXPECT_EQ(cell.version(), 3u);

  // A change that reports it changed nothing leaves the version and the receivers alone.
  EXPECT_FALSE(cell.modify_if([](int& v) { return v == 0; }));
  EXPECT_FALSE(a.has_changed());
  EXPECT_TRUE(cell.modify_if([](int& v) { return std::exchange(v, 5) != 5; }));
  EXPECT_TRUE(a.has_changed());
  EXPECT_EQ(cell.version(), 4u);
}

TEST(Watch, ClosesWithTheLastHandleAfterTheUnseenChange) {
  asio::io_context io;
  auto owner = std::make_unique<Watch<int>>(0);
  auto rx = owner->subscribe();
  {
    Watch<int> copy = *owner;
    copy.set(7);
  }
  EXPECT_TRUE(rx.try_select().has_value());  // copy gone, cell still open: 7 is seen
  owner->set(8);
  owner.reset();
  auto last = start(io, rx.changed());
  clock::run_ready(io);
  EXPECT_EQ(last->value().value(), 8);
  auto closed = start(io, rx.changed());
  clock::run_ready(io);
  EXPECT_EQ(closed->value().error(), AsyncError::Closed);
}

TEST(Broadcast, EveryReceiverGetsEveryLaterValueInOrder) {
  asio::io_context io;
  Broadcast<int> tx(8);
  tx.send(0);  // before anyone subscribed: nobody sees it
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  auto first = start(io, a.recv());
  clock::run_ready(io);
  EXPECT_FALSE(first->has_value());
  EXPECT_EQ(tx.send(1), 2u);
  EXPECT_EQ(tx.send(2), 2u);
  clock::run_ready(io);
  EXPECT_EQ(first->value().value(), 1);
  EXPECT_EQ(a.try_recv().value(), 2);
  EXPECT_EQ(b.try_recv().value(), 1);
  EXPECT_EQ(b.try_recv().value(), 2);
  EXPECT_EQ(b.try_recv().error().kind, BroadcastError::Kind::Empty);

  { auto gone = std::move(tx); }
  EXPECT_EQ(a.try_recv().error().kind, BroadcastError::Kind::Closed);
}

TEST(Broadcast, AReceiverThatFellBehindLearnsHowManyItMissedThenContinues) {
  Broadcast<int> tx(4);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  for (int i = 0; i < 7; ++i) {
    tx.send(i);
    EXPECT_EQ(fast.try_recv().value(), i);
  }
  auto lag = slow.try_recv();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error(), (BroadcastError{BroadcastError::Kind::Lagged, 3}));
  EXPECT_EQ(text(lag.error()), "receiver lagged behind by 3 values");
  std::vector<int> rest;
  while (auto v = slow.try_recv()) rest.push_back(*v);
  EXPECT_EQ(rest, (std::vector<int>{3, 4, 5, 6}));
}

}  // namespace
}  // namespace quillmere::base::async
