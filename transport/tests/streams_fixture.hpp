#pragma once
// Two Nodes with one connection that the stream tests write on, over the in-memory transport and
// over QUIC on loopback: the framing must behave the same on both. The fixture's bodies are
// compiled once, in streams_fixture.cpp.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <quillmere/base/testing/large_copy_limit.hpp>
#include <quillmere/protocol/messages.hpp>
#include <quillmere/transport/identity.hpp>
#include <quillmere/transport/quic_endpoint.hpp>
#include <quillmere/transport/streams.hpp>
#include <quillmere/transport/testing/memory_transport.hpp>
#include <string>
#include <vector>

#include "memory_support.hpp"

namespace quillmere::transport::streams::testing {

using Bytes = std::vector<std::uint8_t>;

// A frame's 4-byte big-endian length.
Bytes prefix(std::uint32_t n);
Bytes concat(std::initializer_list<Bytes> parts);
// A Copy holding one PNG of `size` bytes.
protocol::messages::Copy png_copy(std::size_t size);

// The parameter is "memory" or "quic".
class StreamsFixture : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The tests send Copies of the largest size.
  template <class T>
  T run(asio::awaitable<T> work) {
    return transport::testing::run_on(io_, std::move(work), base::testing::large_copy_limit);
  }

  // Writes `raw` on a new stream (finished when `finish`), and gives the peer's receiving half.
  std::unique_ptr<transport::RecvStream> deliver(const Bytes& raw, bool finish = true);

  // Starts `work` beside the test's own coroutine; the slot is filled when it finishes.
  template <class T>
  std::shared_ptr<std::optional<T>> start(asio::awaitable<T> work) {
    auto slot = std::make_shared<std::optional<T>>();
    asio::co_spawn(io_, std::move(work), [slot](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      *slot = std::move(value);
    });
    return slot;
  }
  template <class T>
  asio::awaitable<void> finished(std::shared_ptr<std::optional<T>> slot) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    while (!*slot) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  // The receiving side of a Copy stream. Over QUIC a Copy is far larger than a stream's window,
  // so the sender runs beside it (start).
  asio::awaitable<Result<Bytes>> receive_copy_frame();
  asio::awaitable<Result<protocol::messages::Copy>> receive_copy();

  asio::io_context io_;
  transport::testing::MemoryNetwork network_;
  transport::NodeIdentity id_a_, id_b_;
  std::shared_ptr<transport::Endpoint> a_, b_;
  std::shared_ptr<Connection> dialer_, acceptor_;
  std::vector<std::unique_ptr<transport::SendStream>> kept_;
};

}  // namespace quillmere::transport::streams::testing
