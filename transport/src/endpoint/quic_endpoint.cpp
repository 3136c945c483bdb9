// The transport interface over the QUIC engine. Each operation runs as a coroutine on the
// endpoint's strand (co_spawn onto the strand), and its result comes back to the caller on the
// caller's own executor; cancellation of the caller reaches the engine's waits.
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <quillmere/transport/quic_endpoint.hpp>

#include "endpoint/engine.hpp"
#include "endpoint/quic_adapter.hpp"

namespace quillmere::quic {
namespace {

using transport::BiStream;
using transport::Connection;
using transport::Endpoint;
using transport::RecvStream;
using transport::SendStream;

class QuicConnection;

// Runs `f` (a coroutine function) on the strand and hands its result back to the awaiting caller.
template <class F>
auto on_strand(const Strand& strand, F f) {
  return asio::co_spawn(strand, std::move(f), asio::use_awaitable);
}

class QuicSendStream final : public SendStream {
 public:
  QuicSendStream(std::shared_ptr<QuicConnection> conn, std::shared_ptr<StreamCore> s);
  ~QuicSendStream() override;
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<Result<void>> finish() override;
  asio::awaitable<Result<void>> acknowledged() override;
  void reset(std::uint64_t code) override;
  std::uint64_t id() const override { return static_cast<std::uint64_t>(stream_->id); }

 private:
  std::shared_ptr<QuicConnection> conn_;
  std::shared_ptr<StreamCore> stream_;
  bool done_ = false;  // finished or reset by us
};

class QuicRecvStream final : public RecvStream {
 public:
  QuicRecvStream(std::shared_ptr<QuicConnection> conn, std::shared_ptr<StreamCore> s);
  ~QuicRecvStream() override;
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) override;
  void stop(std::uint64_t code) override;
  std::uint64_t id() const override { return static_cast<std::uint64_t>(stream_->id); }

 private:
  std::shared_ptr<QuicConnection> conn_;
  std::shared_ptr<StreamCore> stream_;
  bool done_ = false;  // reached the end, failed or stopped
};

class QuicConnection final : public Connection,
                             public std::enable_shared_from_this<QuicConnection> {
 public:
  explicit QuicConnection(std::shared_ptr<ConnCore> core)
      : core_(std::move(core)), strand_(core_->strand_executor()) {}
  ~QuicConnection() override {
    asio::post(strand_, [core = core_] { core->close(0, ""); });
  }

  asio::awaitable<Result<BiStream>> open_bi() override {
    return on_strand(strand_, [self = shared_from_this()]() -> asio::awaitable<Result<BiStream>> {
      auto s = co_await self->core_->open_stream(true);
      if (!s) co_return std::unexpected(std::move(s.error()));
      co_return self->bi(*s);
    });
  }
  asio::awaitable<Result<BiStream>> accept_bi() override {
    return on_strand(strand_, [self = shared_from_this()]() -> asio::awaitable<Result<BiStream>> {
      auto s = co_await self->core_->accept_stream(true);
      if (!s) co_return std::unexpected(std::move(s.error()));
      co_return self->bi(*s);
    });
  }
  asio::awaitable<Result<std::unique_ptr<SendStream>>> open_uni() override {
    return on_strand(
        strand_,
        [self = shared_from_this()]() -> asio::awaitable<Result<std::unique_ptr<SendStream>>> {
          auto s = co_await self->core_->open_stream(false);
          if (!s) co_return std::unexpected(std::move(s.error()));
          co_return std::make_unique<QuicSendStream>(self, *s);
        });
  }
  asio::awaitable<Result<std::unique_ptr<RecvStream>>> accept_uni() override {
    return on_strand(
        strand_,
        [self = shared_from_this()]() -> asio::awaitable<Result<std::unique_ptr<RecvStream>>> {
          auto s = co_await self->core_->accept_stream(false);
          if (!s) co_return std::unexpected(std::move(s.error()));
          co_return std::make_unique<QuicRecvStream>(self, *s);
        });
  }

  // Both are fixed before the connection is handed out.
  std::vector<std::vector<std::uint8_t>> peer_certificates() const override {
    return core_->peer_chain();
  }
  SocketAddr remote_address() const override { return core_->remote_address(); }

  void close(std::uint64_t code, std::string_view reason) override {
    asio::post(strand_,
               [core = core_, code, reason = std::string(reason)] { core->close(code, reason); });
  }
  std::optional<CloseInfo> close_reason() const override { return core_->close_info(); }
  asio::awaitable<CloseInfo> closed() override {
    return on_strand(strand_, [core = core_]() -> asio::awaitable<CloseInfo> {
      co_await core->wait_closed();
      if (auto info = core->close_info()) co_return *info;
      co_return CloseInfo{CloseOrigin::Local, 0, "operation cancelled"};
    });
  }

  template <class F>
  auto run(F f) {
    return on_strand(strand_, std::move(f));
  }
  ConnCore& core() { return *core_; }
  const Strand& strand() const { return strand_; }

 private:
  BiStream bi(const std::shared_ptr<StreamCore>& s) {
    return BiStream{std::make_unique<QuicSendStream>(shared_from_this(), s),
                    std::make_unique<QuicRecvStream>(shared_from_this(), s)};
  }

  std::shared_ptr<ConnCore> core_;
  Strand strand_;
};

QuicSendStream::QuicSendStream(std::shared_ptr<QuicConnection> conn, std::shared_ptr<StreamCore> s)
    : conn_(std::move(conn)), stream_(std::move(s)) {}

QuicSendStream::~QuicSendStream() {
  if (!done_) reset(0);
}

asio::awaitable<Result<std::size_t>> QuicSendStream::write(std::span<const std::uint8_t> data) {
  return conn_->run([conn = conn_, s = stream_, data]() -> asio::awaitable<Result<std::size_t>> {
    co_return co_await conn->core().write_some(s, data);
  });
}

asio::awaitable<Result<void>> QuicSendStream::finish() {
  done_ = true;
  return conn_->run([conn = conn_, s = stream_]() -> asio::awaitable<Result<void>> {
    co_return conn->core().finish(s);
  });
}

asio::awaitable<Result<void>> QuicSendStream::acknowledged() {
  return conn_->run([conn = conn_, s = stream_]() -> asio::awaitable<Result<void>> {
    co_return co_await conn->core().wait_acknowledged(s);
  });
}

void QuicSendStream::reset(std::uint64_t code) {
  done_ = true;
  asio::post(conn_->strand(),
             [conn = conn_, s = stream_, code] { conn->core().reset_writing(s, code); });
}

QuicRecvStream::QuicRecvStream(std::shared_ptr<QuicConnection> conn, std::shared_ptr<StreamCore> s)
    : conn_(std::move(conn)), stream_(std::move(s)) {}

QuicRecvStream::~QuicRecvStream() {
  if (!done_) stop(0);
}

asio::awaitable<Result<std::size_t>> QuicRecvStream::read(std::span<std::uint8_t> buffer) {
  // The operation is made before it is awaited: g++ 12 destroys temporaries of a co_await
  // expression twice when they have destructors (here the lambda's captured shared_ptrs).
  auto op =
      conn_->run([conn = conn_, s = stream_, buffer]() -> asio::awaitable<Result<std::size_t>> {
        auto got = co_await conn->core().read_some(s, buffer);
        co_return got;
      });
  auto got = co_await std::move(op);
  if (!got || *got == 0) done_ = true;
  co_return got;
}

void QuicRecvStream::stop(std::uint64_t code) {
  done_ = true;
  asio::post(conn_->strand(),
             [conn = conn_, s = stream_, code] { conn->core().stop_reading(s, code); });
}

class QuicEndpoint final : public Endpoint {
 public:
  explicit QuicEndpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}
  ~QuicEndpoint() override {
    asio::post(core_->strand(), [core = core_] { core->shutdown(0, ""); });
  }

  SocketAddr local_address() const override { return core_->local_address(); }

  asio::awaitable<Result<std::shared_ptr<Connection>>> connect(
      SocketAddr address, std::string_view server_name) override {
    return asio::co_spawn(
        core_->strand(),
        [core = core_, address, name = std::string(server_name)]()
            -> asio::awaitable<Result<std::shared_ptr<Connection>>> {
          auto c = co_await core->connect(address, name);
          if (!c) co_return std::unexpected(std::move(c.error()));
          co_return std::make_shared<QuicConnection>(std::move(*c));
        },
        asio::use_awaitable);
  }

  asio::awaitable<std::optional<std::shared_ptr<Connection>>> accept() override {
    return asio::co_spawn(
        core_->strand(),
        [core = core_]() -> asio::awaitable<std::optional<std::shared_ptr<Connection>>> {
          auto c = co_await core->accept();
          if (!c) co_return std::nullopt;
          co_return std::make_shared<QuicConnection>(std::move(c));
        },
        asio::use_awaitable);
  }

  void close(std::uint64_t code, std::string_view reason) override {
    asio::post(core_->strand(), [core = core_, code, reason = std::string(reason)] {
      core->shutdown(code, reason);
    });
  }

  asio::awaitable<void> wait_idle() override {
    return asio::co_spawn(
        core_->strand(), [core = core_]() -> asio::awaitable<void> { co_await core->wait_idle(); },
        asio::use_awaitable);
  }

 private:
  std::shared_ptr<EndpointCore> core_;
};

}  // namespace

transport::Result<endpoint::BoundEndpoint> bind_with(asio::any_io_executor executor,
                                                     const Credentials& credentials,
                                                     SocketAddr address) {
  auto core = EndpointCore::bind(std::move(executor), credentials, address);
  if (!core) return std::unexpected(std::move(core.error()));
  auto local = (*core)->local_address();
  return endpoint::BoundEndpoint{std::make_shared<QuicEndpoint>(std::move(*core)), local};
}

}  // namespace quillmere::quic

namespace quillmere::endpoint {

transport::Result<BoundEndpoint> bind(asio::any_io_executor executor,
                                      const transport::NodeIdentity& identity, SocketAddr address) {
  quic::Credentials creds;
  creds.cert_der = identity.cert_der;
  creds.key_pkcs8 = identity.key_pkcs8;
  return quic::bind_with(std::move(executor), creds, address);
}

asio::awaitable<transport::Result<std::shared_ptr<transport::Connection>>> connect(
    transport::Endpoint& endpoint, SocketAddr address) {
  return endpoint.connect(address, transport::SERVER_NAME);
}

}  // namespace quillmere::endpoint
