// The transport interface over the QUIC engine. Operations run on the caller's own thread and
// executor: they take the endpoint's lock, complete at once when they can, and otherwise wait on
// the engine's signals (wait.hpp).
#include <quillmere/transport/quic_endpoint.hpp>

#include "endpoint/engine.hpp"
#include "endpoint/quic_adapter.hpp"

namespace quillmere::transport::quic {
namespace {

using transport::BiStream;
using transport::Connection;
using transport::Endpoint;
using transport::RecvStream;
using transport::SendStream;

// Runs `f` with the endpoint's lock free: at once, unless this thread holds it (a destructor
// reached from inside the engine), then just after.
template <class F>
void outside_lock(const std::shared_ptr<Sync>& sync, const asio::any_io_executor& ex, F f) {
  if (sync->held_here())
    asio::post(ex, std::move(f));
  else
    f();
}

class QuicConnection;

class QuicSendStream final : public SendStream {
 public:
  QuicSendStream(std::shared_ptr<QuicConnection> conn, std::shared_ptr<StreamCore> s);
  ~QuicSendStream() override;
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> data) override;
  Result<std::size_t> try_write(std::span<const std::uint8_t> data) override;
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
  std::optional<Result<std::size_t>> try_read(std::span<std::uint8_t> buffer) override;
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
  QuicConnection(std::shared_ptr<ConnCore> core, std::shared_ptr<EndpointCore> endpoint)
      : core_(std::move(core)), endpoint_(std::move(endpoint)) {}
  ~QuicConnection() override {
    outside_lock(endpoint_->sync(), endpoint_->executor(), [core = core_] { core->close(0, ""); });
  }

  asio::awaitable<Result<BiStream>> open_bi() override {
    auto opening = core_->open_stream(true);
    auto s = co_await std::move(opening);
    if (!s) co_return std::unexpected(std::move(s.error()));
    co_return bi(*s);
  }
  asio::awaitable<Result<BiStream>> accept_bi() override {
    auto accepting = core_->accept_stream(true);
    auto s = co_await std::move(accepting);
    if (!s) co_return std::unexpected(std::move(s.error()));
    co_return bi(*s);
  }
  asio::awaitable<Result<std::unique_ptr<SendStream>>> open_uni() override {
    auto opening = core_->open_stream(false);
    auto s = co_await std::move(opening);
    if (!s) co_return std::unexpected(std::move(s.error()));
    co_return std::make_unique<QuicSendStream>(shared_from_this(), *s);
  }
  asio::awaitable<Result<std::unique_ptr<RecvStream>>> accept_uni() override {
    auto accepting = core_->accept_stream(false);
    auto s = co_await std::move(accepting);
    if (!s) co_return std::unexpected(std::move(s.error()));
    co_return std::make_unique<QuicRecvStream>(shared_from_this(), *s);
  }

  // Both are fixed before the connection is handed out.
  std::vector<std::vector<std::uint8_t>> peer_certificates() const override {
    return core_->peer_chain();
  }
  base::SocketAddr remote_address() const override { return core_->remote_address(); }

  void close(std::uint64_t code, std::string_view reason) override { core_->close(code, reason); }
  std::optional<CloseInfo> close_reason() const override { return core_->close_info(); }
  asio::awaitable<CloseInfo> closed() override {
    auto waiting = core_->wait_closed();
    co_await std::move(waiting);
    if (auto info = core_->close_info()) co_return *info;
    co_return CloseInfo{CloseOrigin::Local, 0, "operation cancelled"};
  }

  ConnCore& core() { return *core_; }
  const std::shared_ptr<EndpointCore>& endpoint() const { return endpoint_; }

 private:
  BiStream bi(const std::shared_ptr<StreamCore>& s) {
    return BiStream{std::make_unique<QuicSendStream>(shared_from_this(), s),
                    std::make_unique<QuicRecvStream>(shared_from_this(), s)};
  }

  std::shared_ptr<ConnCore> core_;
  std::shared_ptr<EndpointCore> endpoint_;
};

QuicSendStream::QuicSendStream(std::shared_ptr<QuicConnection> conn, std::shared_ptr<StreamCore> s)
    : conn_(std::move(conn)), stream_(std::move(s)) {}

QuicSendStream::~QuicSendStream() {
  // A stream dropped before its end is reset, so that the peer learns no more will come instead
  // of waiting for it.
  if (!done_) reset(0);
}

asio::awaitable<Result<std::size_t>> QuicSendStream::write(std::span<const std::uint8_t> data) {
  auto writing = conn_->core().write_some(stream_, data);
  auto n = co_await std::move(writing);
  co_return n;
}

Result<std::size_t> QuicSendStream::try_write(std::span<const std::uint8_t> data) {
  return conn_->core().try_write_some(stream_, data);
}

asio::awaitable<Result<void>> QuicSendStream::finish() {
  done_ = true;
  co_return conn_->core().finish(stream_);
}

asio::awaitable<Result<void>> QuicSendStream::acknowledged() {
  auto waiting = conn_->core().wait_acknowledged(stream_);
  auto r = co_await std::move(waiting);
  co_return r;
}

void QuicSendStream::reset(std::uint64_t code) {
  done_ = true;
  const auto& ep = conn_->endpoint();
  outside_lock(ep->sync(), ep->executor(),
               [conn = conn_, s = stream_, code] { conn->core().reset_writing(s, code); });
}

QuicRecvStream::QuicRecvStream(std::shared_ptr<QuicConnection> conn, std::shared_ptr<StreamCore> s)
    : conn_(std::move(conn)), stream_(std::move(s)) {}

QuicRecvStream::~QuicRecvStream() {
  if (!done_) stop(0);
}

asio::awaitable<Result<std::size_t>> QuicRecvStream::read(std::span<std::uint8_t> buffer) {
  auto reading = conn_->core().read_some(stream_, buffer);
  auto got = co_await std::move(reading);
  if (!got || *got == 0) done_ = true;
  co_return got;
}

std::optional<Result<std::size_t>> QuicRecvStream::try_read(std::span<std::uint8_t> buffer) {
  auto got = conn_->core().try_read_now(stream_, buffer);
  if (got && (!*got || **got == 0)) done_ = true;
  return got;
}

void QuicRecvStream::stop(std::uint64_t code) {
  done_ = true;
  const auto& ep = conn_->endpoint();
  outside_lock(ep->sync(), ep->executor(),
               [conn = conn_, s = stream_, code] { conn->core().stop_reading(s, code); });
}

class QuicEndpoint final : public Endpoint {
 public:
  explicit QuicEndpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}
  ~QuicEndpoint() override {
    outside_lock(core_->sync(), core_->executor(), [core = core_] { core->shutdown(0, ""); });
  }

  base::SocketAddr local_address() const override { return core_->local_address(); }

  asio::awaitable<Result<std::shared_ptr<Connection>>> connect(
      base::SocketAddr address, std::string_view server_name) override {
    const std::string name(server_name);
    auto connecting = core_->connect(address, name);
    auto c = co_await std::move(connecting);
    if (!c) co_return std::unexpected(std::move(c.error()));
    co_return std::make_shared<QuicConnection>(std::move(*c), core_);
  }

  asio::awaitable<std::optional<std::shared_ptr<Connection>>> accept() override {
    auto accepting = core_->accept();
    auto c = co_await std::move(accepting);
    if (!c) co_return std::nullopt;
    co_return std::make_shared<QuicConnection>(std::move(c), core_);
  }

  void close(std::uint64_t code, std::string_view reason) override {
    core_->shutdown(code, reason);
  }

  asio::awaitable<void> wait_idle() override {
    auto waiting = core_->wait_idle();
    co_await std::move(waiting);
  }

  const std::shared_ptr<EndpointCore>& core() const { return core_; }

 private:
  std::shared_ptr<EndpointCore> core_;
};

}  // namespace

transport::Result<endpoint::BoundEndpoint> bind_with(asio::any_io_executor executor,
                                                     const Credentials& credentials,
                                                     base::SocketAddr address,
                                                     const IoOptions& options) {
  auto core = EndpointCore::bind(std::move(executor), credentials, address, options);
  if (!core) return std::unexpected(std::move(core.error()));
  auto local = (*core)->local_address();
  return endpoint::BoundEndpoint{std::make_shared<QuicEndpoint>(std::move(*core)), local};
}

std::shared_ptr<EndpointCore> engine_of(const transport::Endpoint& endpoint) {
  auto* quic = dynamic_cast<const QuicEndpoint*>(&endpoint);
  return quic ? quic->core() : nullptr;
}

}  // namespace quillmere::transport::quic

namespace quillmere::transport::endpoint {

transport::Result<BoundEndpoint> bind(asio::any_io_executor executor,
                                      const transport::NodeIdentity& identity,
                                      base::SocketAddr address) {
  quic::Credentials creds;
  creds.cert_der = identity.cert_der;
  creds.key_pkcs8 = identity.key_pkcs8;
  return quic::bind_with(std::move(executor), creds, address);
}

asio::awaitable<transport::Result<std::shared_ptr<transport::Connection>>> connect(
    transport::Endpoint& endpoint, base::SocketAddr address) {
  return endpoint.connect(address, transport::SERVER_NAME);
}

}  // namespace quillmere::transport::endpoint
