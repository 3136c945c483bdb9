#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <quillmere/transport/testing/memory_transport.hpp>
#include <stdexcept>
#include <type_traits>

#include "memory_support.hpp"

namespace quillmere::transport {
namespace {

using namespace std::chrono_literals;
using testing::MemoryNetwork;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

base::SocketAddr addr(std::uint16_t port) { return base::SocketAddr::v4({127, 0, 0, 1}, port); }

// A coroutine the limit left behind may end later, when the io_context runs again (a test's
// clean-up does): its result must not land in the call that gave up on it.
TEST(RunOn, ACoroutineLeftByTheLimitEndsLaterWithoutTouchingTheCall) {
  asio::io_context io;
  bool ended = false;
  auto slow = [&]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, 200ms);
    co_await timer.async_wait(asio::use_awaitable);
    ended = true;
    co_return 1;
  };
  EXPECT_THROW(testing::run_on(io, slow(), 20ms), std::runtime_error);
  io.restart();
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(testing::run_on(io, slow()), 1);
}

class MemoryTransportTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> work) {
    return testing::run_on(io_, std::move(work));
  }

  std::shared_ptr<Endpoint> bind(std::string_view cert, std::uint16_t port = 0) {
    auto endpoint = network_.bind(NodeIdentity{bytes(cert), {}}, addr(port));
    EXPECT_TRUE(endpoint.has_value());
    return *endpoint;
  }

  struct Pair {
    std::shared_ptr<Connection> dialer, acceptor;
  };
  Pair connect(Endpoint& from, Endpoint& to) {
    return run([&]() -> asio::awaitable<Pair> {
      auto dialed = co_await from.connect(to.local_address());
      EXPECT_TRUE(dialed.has_value());
      auto accepted = co_await to.accept();
      EXPECT_TRUE(accepted.has_value());
      co_return Pair{*dialed, *accepted};
    }());
  }

  asio::io_context io_;
  MemoryNetwork network_;
};

TEST_F(MemoryTransportTest, DialAcceptCertificatesAndBothDirectionsOfABidirectionalStream) {
  auto a = bind("cert-a");
  auto b = bind("cert-b");
  ASSERT_NE(a->local_address(), b->local_address());
  auto [dialer, acceptor] = connect(*a, *b);
  EXPECT_EQ(dialer->peer_certificates(), std::vector<Bytes>{bytes("cert-b")});
  EXPECT_EQ(acceptor->peer_certificates(), std::vector<Bytes>{bytes("cert-a")});
  EXPECT_EQ(dialer->remote_address(), b->local_address());
  EXPECT_EQ(acceptor->remote_address(), a->local_address());

  auto result = run([&]() -> asio::awaitable<std::string> {
    auto opened = co_await dialer->open_bi();
    EXPECT_TRUE(opened.has_value());
    const Bytes hello = bytes("hello");
    auto written = co_await opened->send->write_all(hello);
    EXPECT_TRUE(written.has_value());
    auto finished = co_await opened->send->finish();
    EXPECT_TRUE(finished.has_value());
    auto acknowledged = co_await opened->send->acknowledged();
    EXPECT_TRUE(acknowledged.has_value());
    auto accepted = co_await acceptor->accept_bi();
    EXPECT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->recv->id(), opened->send->id());
    // No limit at all must not wrap around to a limit of nothing.
    auto all = co_await accepted->recv->read_to_end(std::numeric_limits<std::size_t>::max());
    const Bytes back = bytes("back");
    auto answered = co_await accepted->send->write_all(back);
    EXPECT_TRUE(answered.has_value());
    Bytes reply(4);
    auto replied = co_await opened->recv->read_exact(reply);
    EXPECT_TRUE(replied.has_value());
    co_return std::string(all->begin(), all->end()) + "/" + std::string(reply.begin(), reply.end());
  }());
  EXPECT_EQ(result, "hello/back");
}

TEST_F(MemoryTransportTest, StreamsBecomeAcceptableWhenWrittenAndInOpeningOrder) {
  auto a = bind("a");
  auto b = bind("b");
  auto [dialer, acceptor] = connect(*a, *b);
  run([&]() -> asio::awaitable<void> {
    auto first = co_await dialer->open_uni();
    auto second = co_await dialer->open_uni();
    // Nothing was written: the peer has nothing to accept yet.
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, 50ms);
    auto accepting = acceptor->accept_uni();
    auto waiting = timer.async_wait(asio::use_awaitable);
    auto race = std::move(accepting) || std::move(waiting);
    auto raced = co_await std::move(race);
    EXPECT_EQ(raced.index(), 1u);
    // Writing the second announces the first as well, and they arrive in opening order.
    const Bytes two_bytes = bytes("2");
    auto written = co_await (*second)->write_all(two_bytes);
    EXPECT_TRUE(written.has_value());
    auto one = co_await acceptor->accept_uni();
    auto two = co_await acceptor->accept_uni();
    EXPECT_EQ((*one)->id(), (*first)->id());
    EXPECT_EQ((*two)->id(), (*second)->id());
  }());
}

TEST_F(MemoryTransportTest, CloseCodeAndReasonReachThePeerAndEndEveryOperation) {
  auto a = bind("a");
  auto b = bind("b");
  auto [dialer, acceptor] = connect(*a, *b);
  auto stream = run(dialer->open_bi());
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(run(stream->send->write_all(bytes("x"))).has_value());

  acceptor->close(1, "Not a member of this Mesh");
  acceptor->close(0, "later closes do nothing");

  const CloseInfo peer{CloseOrigin::Peer, 1, "Not a member of this Mesh"};
  EXPECT_EQ(run(dialer->closed()), peer);
  EXPECT_EQ(dialer->close_reason(), peer);
  EXPECT_EQ(acceptor->close_reason(),
            (CloseInfo{CloseOrigin::Local, 1, "Not a member of this Mesh"}));
  EXPECT_EQ(peer.text(), "closed by peer: Not a member of this Mesh (code 1)");

  auto read = run([&]() -> asio::awaitable<Result<std::size_t>> {
    Bytes buffer(4);
    co_return co_await stream->recv->read(buffer);
  }());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(), "read: closed by peer: Not a member of this Mesh (code 1)");
  EXPECT_EQ(read.error().close(), peer);

  auto write = run(stream->send->write_all(bytes("y")));
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().kind(), TransportError::Kind::Write);

  auto open = run(dialer->open_uni());
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().text(), "transport: closed by peer: Not a member of this Mesh (code 1)");
}

TEST_F(MemoryTransportTest, BytesThatArrivedBeforeTheCloseAreStillRead) {
  auto a = bind("a");
  auto b = bind("b");
  auto [dialer, acceptor] = connect(*a, *b);
  auto got = run([&]() -> asio::awaitable<std::string> {
    auto stream = co_await dialer->open_bi();
    const Bytes last_words = bytes("last words");
    auto written = co_await stream->send->write_all(last_words);
    EXPECT_TRUE(written.has_value());
    auto finished = co_await stream->send->finish();
    EXPECT_TRUE(finished.has_value());
    dialer->close(0, "Removed from the Mesh");
    auto accepted = co_await acceptor->accept_bi();
    if (!accepted) co_return accepted.error().text();
    auto all = co_await accepted->recv->read_to_end(100);
    co_return all ? std::string(all->begin(), all->end()) : all.error().text();
  }());
  // accept after the close fails: the connection is gone before the stream was taken.
  EXPECT_EQ(got, "transport: closed by peer: Removed from the Mesh (code 0)");

  auto [dialer2, acceptor2] = connect(*a, *b);
  got = run([&]() -> asio::awaitable<std::string> {
    auto stream = co_await dialer2->open_bi();
    const Bytes last_words = bytes("last words");
    auto written = co_await stream->send->write_all(last_words);
    EXPECT_TRUE(written.has_value());
    auto finished = co_await stream->send->finish();
    EXPECT_TRUE(finished.has_value());
    auto accepted = co_await acceptor2->accept_bi();
    dialer2->close(0, "Removed from the Mesh");
    auto all = co_await accepted->recv->read_to_end(100);
    co_return all ? std::string(all->begin(), all->end()) : all.error().text();
  }());
  EXPECT_EQ(got, "last words");
}

TEST_F(MemoryTransportTest, EndpointBindDialFailuresAndClose) {
  auto a = bind("a", 5000);
  auto taken = network_.bind(NodeIdentity{}, addr(5000));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().text(), "endpoint: address already in use");

  auto nobody = run(a->connect(addr(5999)));
  ASSERT_FALSE(nobody.has_value());
  EXPECT_EQ(nobody.error().text(), "transport: timed out");

  auto b = bind("b");
  network_.fail_dials_to(b->local_address(), TransportError::connect("invalid remote address"));
  auto refused = run(a->connect(b->local_address()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "connect: invalid remote address");
  network_.fail_dials_to(b->local_address(), std::nullopt);

  auto [dialer, acceptor] = connect(*a, *b);
  b->close(0, "Node stopped");
  EXPECT_EQ(run(dialer->closed()), (CloseInfo{CloseOrigin::Peer, 0, "Node stopped"}));
  EXPECT_EQ(run(b->accept()), std::nullopt);
  run(b->wait_idle());
  auto after = run(b->connect(a->local_address()));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind(), TransportError::Kind::Connect);
  // The closed endpoint's address is free again.
  EXPECT_TRUE(network_.bind(NodeIdentity{}, b->local_address()).has_value());
}

TEST_F(MemoryTransportTest, SelfDialWithoutCertificateAndVanishingPeers) {
  auto a = bind("a");
  auto [out, in] = connect(*a, *a);
  EXPECT_EQ(out->peer_certificates(), in->peer_certificates());

  auto anonymous = bind("");
  auto [dialer, acceptor] = connect(*anonymous, *a);
  EXPECT_TRUE(acceptor->peer_certificates().empty());

  MemoryNetwork::kill(*dialer);
  EXPECT_EQ(run(acceptor->closed()).origin, CloseOrigin::TimedOut);
  EXPECT_EQ(dialer->close_reason()->text(), "timed out");

  auto b = bind("b");
  auto [to_b, at_b] = connect(*a, *b);
  network_.kill_endpoint(b->local_address());
  EXPECT_EQ(run(to_b->closed()).origin, CloseOrigin::TimedOut);
  EXPECT_FALSE(run(a->connect(b->local_address())).has_value());
}

TEST_F(MemoryTransportTest, ResetStopDroppedConnectionsAndCancellation) {
  auto a = bind("a");
  auto b = bind("b");
  auto [dialer, acceptor] = connect(*a, *b);
  auto texts = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto reset = co_await dialer->open_uni();
    const Bytes partial = bytes("partial"), a_bytes = bytes("a"), b_bytes = bytes("b"),
                c_bytes = bytes("c");
    auto written = co_await (*reset)->write_all(partial);
    (*reset)->reset(7);
    auto taken = co_await acceptor->accept_uni();
    Bytes buffer(16);
    auto read = co_await (*taken)->read(buffer);
    out.push_back(read ? "read succeeded" : read.error().text());

    auto stopped = co_await dialer->open_uni();
    written = co_await (*stopped)->write_all(a_bytes);
    auto stopper = co_await acceptor->accept_uni();
    (*stopper)->stop(9);
    written = co_await (*stopped)->write_all(b_bytes);
    out.push_back(written ? "write succeeded" : written.error().text());
    written = co_await (*stopped)->finish();

    auto finished = co_await dialer->open_uni();
    written = co_await (*finished)->finish();
    written = co_await (*finished)->write_all(c_bytes);
    out.push_back(written ? "write succeeded" : written.error().text());

    // A read raced against a timer is cancelled and says so.
    using namespace asio::experimental::awaitable_operators;
    auto bi = co_await dialer->open_bi();
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, 20ms);
    auto reading = bi->recv->read(buffer);
    auto waiting = timer.async_wait(asio::use_awaitable);
    auto race = std::move(reading) || std::move(waiting);
    auto raced = co_await std::move(race);
    EXPECT_EQ(raced.index(), 1u);
    co_return out;
  }());
  EXPECT_EQ(texts, (std::vector<std::string>{"read: stream reset by peer (code 7)",
                                             "write: stream stopped by peer (code 9)",
                                             "write: stream already finished"}));

  // Dropping every handle of an open connection closes it with code 0.
  dialer.reset();
  EXPECT_EQ(run(acceptor->closed()), (CloseInfo{CloseOrigin::Peer, 0, ""}));
}

// Owns both halves of a stream while it waits, so destroying its frame resets and stops them.
asio::awaitable<void> read_owned(BiStream stream, Bytes& head, Bytes& rest) {
  auto r = co_await stream.recv->read_exact(head);
  auto more = co_await stream.recv->read(rest);
}

// An io_context destroyed with operations still waiting on it destroys their coroutine frames. The
// objects they waited on live on (held here, or by frames destroyed in the same teardown), and
// dropping them afterwards in any order must neither wake nor touch a waiter that is gone.
TEST(MemoryTransportTeardownTest,
     DestroyingTheIoContextWithPendingWaitsThenDroppingObjectsInAnyOrder) {
  enum Drop { SendHalf, RecvHalf, Dialer, Acceptor, Endpoints };
  std::vector<Drop> order{SendHalf, RecvHalf, Dialer, Acceptor, Endpoints};
  do {
    MemoryNetwork network;
    auto a = network.bind(NodeIdentity{bytes("a"), {}}, addr(0)).value();
    auto b = network.bind(NodeIdentity{bytes("b"), {}}, addr(0)).value();
    std::shared_ptr<Connection> dialer, acceptor;
    BiStream near_end, far_end;
    Bytes near_buffer(8), far_buffer(8), hello(5);
    // Declared before the io_context so that the lambdas outlive the frames they start.
    std::vector<std::function<asio::awaitable<void>()>> waits{
        [&]() -> asio::awaitable<void> { auto r = co_await near_end.recv->read(near_buffer); },
        [&]() -> asio::awaitable<void> { auto r = co_await dialer->accept_uni(); },
        [&]() -> asio::awaitable<void> { auto r = co_await acceptor->accept_bi(); },
        [&]() -> asio::awaitable<void> { auto r = co_await dialer->closed(); },
        [&]() -> asio::awaitable<void> { auto r = co_await a->accept(); },
        [&]() -> asio::awaitable<void> { co_await b->wait_idle(); },
    };
    {
      asio::io_context io;
      testing::run_on(io, [&]() -> asio::awaitable<void> {
        auto dialed = co_await a->connect(b->local_address());
        dialer = dialed.value();
        auto accepted = co_await b->accept();
        acceptor = accepted.value();
        auto opened = co_await dialer->open_bi();
        near_end = std::move(opened.value());
        const Bytes hello = bytes("hello");
        auto written = co_await near_end.send->write_all(hello);
        auto taken = co_await acceptor->accept_bi();
        far_end = std::move(taken.value());
      }());
      // Waiters on every list a notification walks: stream readers, stream and connection
      // acceptors, connection close, endpoint accept and idle. One waiting reader owns the
      // far end of the stream, so tearing down its frame notifies the near reader's frame,
      // which is torn down in the same teardown.
      for (auto& wait : waits) asio::co_spawn(io, wait(), asio::detached);
      asio::co_spawn(io, read_owned(std::move(far_end), hello, far_buffer), asio::detached);
      io.restart();
      io.poll();
      ASSERT_EQ(hello, bytes("hello"));
    }
    for (Drop drop : order) {
      switch (drop) {
        case SendHalf:
          near_end.send.reset();
          break;
        case RecvHalf:
          near_end.recv.reset();
          break;
        case Dialer:
          dialer->close(3, "late");
          dialer.reset();
          break;
        case Acceptor:
          acceptor.reset();
          break;
        case Endpoints:
          a->close(0, "");
          a.reset();
          b.reset();
          break;
      }
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

}  // namespace
}  // namespace quillmere::transport
