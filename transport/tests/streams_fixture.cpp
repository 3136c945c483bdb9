#include "streams_fixture.hpp"

#include <stdexcept>

namespace quillmere::transport::streams::testing {

Bytes prefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

protocol::messages::Copy png_copy(std::size_t size) {
  Bytes png(size);
  for (std::size_t i = 0; i < size; i += 999) png[i] = static_cast<std::uint8_t>(i);
  protocol::messages::Copy copy;
  copy.copy.representations.push_back(domain::ClipboardPng{std::move(png)});
  copy.sequence = 7;
  copy.owner = "node-a";
  return copy;
}

void StreamsFixture::SetUp() {
  const auto loopback = base::SocketAddr::v4({127, 0, 0, 1}, 0);
  if (GetParam() == "memory") {
    id_a_ = {Bytes{1}, {}};
    id_b_ = {Bytes{2}, {}};
    a_ = *network_.bind(id_a_, loopback);
    b_ = *network_.bind(id_b_, loopback);
  } else {
    id_a_ = *endpoint::create_identity();
    id_b_ = *endpoint::create_identity();
    auto a = endpoint::bind(io_.get_executor(), id_a_, loopback);
    auto b = endpoint::bind(io_.get_executor(), id_b_, loopback);
    ASSERT_TRUE(a && b);
    a_ = a->endpoint;
    b_ = b->endpoint;
  }
  run([&]() -> asio::awaitable<void> {
    auto dialed = co_await a_->connect(b_->local_address());
    auto accepted = co_await b_->accept();
    if (!dialed || !accepted) throw std::runtime_error("no connection");
    dialer_ = *dialed;
    acceptor_ = *accepted;
  }());
}

void StreamsFixture::TearDown() {
  if (a_) a_->close(0, "test over");
  if (b_) b_->close(0, "test over");
  dialer_.reset();
  acceptor_.reset();
  kept_.clear();
  if (a_) run(a_->wait_idle());
  if (b_) run(b_->wait_idle());
}

std::unique_ptr<transport::RecvStream> StreamsFixture::deliver(const Bytes& raw, bool finish) {
  return run([&]() -> asio::awaitable<std::unique_ptr<transport::RecvStream>> {
    auto stream = co_await dialer_->open_bi();
    if (!raw.empty()) {
      auto written = co_await stream->send->write_all(raw);
      EXPECT_TRUE(written.has_value()) << written.error().text();
    }
    if (finish) {
      auto finished = co_await stream->send->finish();
      EXPECT_TRUE(finished.has_value()) << finished.error().text();
    }
    if (!finish && raw.empty()) co_return nullptr;
    auto accepted = co_await acceptor_->accept_bi();
    kept_.push_back(std::move(stream->send));
    if (!accepted) {
      ADD_FAILURE() << accepted.error().text();
      co_return nullptr;
    }
    co_return std::move(accepted->recv);
  }());
}

asio::awaitable<Result<Bytes>> StreamsFixture::receive_copy_frame() {
  auto stream = co_await acceptor_->accept_uni();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return co_await read_copy_frame(**stream);
}

asio::awaitable<Result<protocol::messages::Copy>> StreamsFixture::receive_copy() {
  auto stream = co_await acceptor_->accept_uni();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return co_await read_copy(**stream);
}

}  // namespace quillmere::transport::streams::testing
