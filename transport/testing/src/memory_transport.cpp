#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <quillmere/transport/testing/memory_transport.hpp>

namespace quillmere::transport::testing {
namespace {

// One waiting operation: a channel of capacity one that a notifier fills. Thread-safe, and its
// receive takes part in per-operation cancellation.
//
// Only the waiting coroutine owns its channel; the lists below hold weak references. When an
// io_context is destroyed with waits pending, it destroys their coroutine frames and with them
// their channels, while the streams, connections and endpoints they waited on may live on. A later
// notification (a stream's destructor resetting it, say) then finds nothing to wake instead of
// resuming a frame that is gone or touching a channel of an io_context that no longer exists.
using WakeChannel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

class Waiters {
 public:
  std::shared_ptr<WakeChannel> add(const asio::any_io_executor& ex) {
    // Waits that were cancelled or torn down leave expired entries; drop them so a list that
    // is never notified does not grow without bound.
    std::erase_if(list_, [](const std::weak_ptr<WakeChannel>& weak) { return weak.expired(); });
    auto channel = std::make_shared<WakeChannel>(ex, 1);
    list_.push_back(channel);
    return channel;
  }
  // The wake-up itself runs on the waiter's executor, never from here: a notifier may be a
  // destructor running inside an io_context's teardown, when the waiter's frame is still there
  // but its pending receive has already been abandoned by the channel, and filling the channel
  // then would complete an operation that no longer exists. A teardown destroys the posted
  // wake-up unrun; when it does run, the weak reference tells whether the waiter is still there.
  void notify_all() {
    auto woken = std::move(list_);
    list_.clear();
    for (auto& weak : woken) {
      auto channel = weak.lock();
      if (!channel) continue;
      asio::post(channel->get_executor(), [weak = std::move(weak)] {
        if (auto live = weak.lock()) live->try_send(asio::error_code{}, 0);
      });
    }
  }

 private:
  std::vector<std::weak_ptr<WakeChannel>> list_;
};

// False when the wait was cancelled. The caller keeps `channel` alive across the wait.
asio::awaitable<bool> wait_on(WakeChannel& channel) {
  auto receiving = channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  auto [ec, unused] = co_await std::move(receiving);
  (void)unused;
  co_return !ec;
}

struct Link;
struct EndpointState;

// One direction of one stream.
struct Pipe {
  std::uint64_t id = 0;
  std::deque<std::vector<std::uint8_t>> chunks;
  std::size_t front_offset = 0;
  bool fin = false;                      // the writer finished
  std::optional<std::uint64_t> reset;    // the writer reset it with this code
  std::optional<std::uint64_t> stopped;  // the reader stopped it with this code
  Waiters readers;
};

struct PendingStream {
  bool bidirectional = false;
  std::shared_ptr<Pipe> to_acceptor;  // written by the opener
  std::shared_ptr<Pipe> to_opener;    // bidirectional only
  bool announced = false;
};

struct Side {
  std::weak_ptr<EndpointState> endpoint;
  base::SocketAddr local;
  std::vector<std::uint8_t> presented_cert;  // what this side showed its peer
  std::optional<CloseInfo> close;
  std::deque<std::shared_ptr<PendingStream>> incoming_bi, incoming_uni;
  std::vector<std::shared_ptr<PendingStream>> opened;  // opened here, not yet announced
  std::uint64_t next_bi = 0, next_uni = 0;
  Waiters accept_waiters, close_waiters;
};

struct Link {
  Side sides[2];  // 0 dialer, 1 acceptor
  std::vector<std::shared_ptr<Pipe>> pipes;
  bool is_closed() const { return sides[0].close.has_value(); }
};

struct EndpointState {
  base::SocketAddr address;
  NodeIdentity identity;
  bool closed = false;
  std::deque<std::shared_ptr<class MemoryConnection>> accept_queue;
  std::vector<std::weak_ptr<Link>> links;
  Waiters accept_waiters, idle_waiters;

  bool idle() const {
    return std::none_of(links.begin(), links.end(), [](const std::weak_ptr<Link>& weak) {
      auto link = weak.lock();
      return link && !link->is_closed();
    });
  }
};

}  // namespace

struct MemoryNetwork::State {
  std::mutex m;
  std::map<base::SocketAddr, std::weak_ptr<EndpointState>> bound;
  std::map<base::SocketAddr, TransportError> dial_failures;
  std::uint16_t next_port = 49152;

  std::shared_ptr<EndpointState> live_endpoint(const base::SocketAddr& address) {
    auto it = bound.find(address);
    if (it == bound.end()) return nullptr;
    auto endpoint = it->second.lock();
    if (!endpoint || endpoint->closed) return nullptr;
    return endpoint;
  }

  // Ends `link` unless it ended already; caller holds m.
  void end_link(Link& link, int side, CloseInfo here, CloseInfo there) {
    if (link.is_closed()) return;
    link.sides[side].close = std::move(here);
    link.sides[1 - side].close = std::move(there);
    for (auto& s : link.sides) {
      s.accept_waiters.notify_all();
      s.close_waiters.notify_all();
      if (auto endpoint = s.endpoint.lock()) endpoint->idle_waiters.notify_all();
    }
    for (auto& pipe : link.pipes) pipe->readers.notify_all();
  }

  void end_timed_out(Link& link) {
    CloseInfo info{CloseOrigin::TimedOut, 0, {}};
    end_link(link, 0, info, info);
  }

  void close_link(Link& link, int side, std::uint64_t code, std::string_view reason) {
    end_link(link, side, CloseInfo{CloseOrigin::Local, code, std::string(reason)},
             CloseInfo{CloseOrigin::Peer, code, std::string(reason)});
  }
};

namespace {

using State = MemoryNetwork::State;

class MemoryConnection;

class MemorySendStream final : public SendStream {
 public:
  MemorySendStream(std::shared_ptr<MemoryConnection> connection,
                   std::shared_ptr<PendingStream> stream, std::shared_ptr<Pipe> pipe)
      : connection_(std::move(connection)), stream_(std::move(stream)), pipe_(std::move(pipe)) {}
  ~MemorySendStream() override;

  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> data) override;
  Result<std::size_t> try_write(std::span<const std::uint8_t> data) override;
  asio::awaitable<Result<void>> finish() override;
  asio::awaitable<Result<void>> acknowledged() override;
  void reset(std::uint64_t code) override;
  std::uint64_t id() const override { return pipe_->id; }

 private:
  std::optional<TransportError> check_writable();

  std::shared_ptr<MemoryConnection> connection_;
  std::shared_ptr<PendingStream> stream_;
  std::shared_ptr<Pipe> pipe_;
  bool done_ = false;  // finished or reset here
};

class MemoryRecvStream final : public RecvStream {
 public:
  MemoryRecvStream(std::shared_ptr<MemoryConnection> connection, std::shared_ptr<Pipe> pipe)
      : connection_(std::move(connection)), pipe_(std::move(pipe)) {}
  ~MemoryRecvStream() override;

  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) override;
  void stop(std::uint64_t code) override;
  std::uint64_t id() const override { return pipe_->id; }

 private:
  std::shared_ptr<MemoryConnection> connection_;
  std::shared_ptr<Pipe> pipe_;
  bool at_end_ = false;
};

class MemoryConnection final : public Connection,
                               public std::enable_shared_from_this<MemoryConnection> {
 public:
  MemoryConnection(std::shared_ptr<State> net, std::shared_ptr<Link> link, int side,
                   std::shared_ptr<EndpointState> endpoint)
      : net_(std::move(net)), link_(std::move(link)), side_(side), endpoint_(std::move(endpoint)) {}

  ~MemoryConnection() override {
    std::lock_guard lock(net_->m);
    net_->close_link(*link_, side_, 0, "");
  }

  asio::awaitable<Result<BiStream>> open_bi() override {
    std::lock_guard lock(net_->m);
    if (auto& close = here().close) co_return std::unexpected(TransportError::transport(*close));
    auto stream = open_stream(true);
    co_return BiStream{
        std::make_unique<MemorySendStream>(shared_from_this(), stream, stream->to_acceptor),
        std::make_unique<MemoryRecvStream>(shared_from_this(), stream->to_opener)};
  }

  asio::awaitable<Result<std::unique_ptr<SendStream>>> open_uni() override {
    std::lock_guard lock(net_->m);
    if (auto& close = here().close) co_return std::unexpected(TransportError::transport(*close));
    auto stream = open_stream(false);
    co_return std::make_unique<MemorySendStream>(shared_from_this(), stream, stream->to_acceptor);
  }

  asio::awaitable<Result<BiStream>> accept_bi() override {
    auto stream = co_await next_incoming(true);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    co_return BiStream{
        std::make_unique<MemorySendStream>(shared_from_this(), *stream, (*stream)->to_opener),
        std::make_unique<MemoryRecvStream>(shared_from_this(), (*stream)->to_acceptor)};
  }

  asio::awaitable<Result<std::unique_ptr<RecvStream>>> accept_uni() override {
    auto stream = co_await next_incoming(false);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    co_return std::make_unique<MemoryRecvStream>(shared_from_this(), (*stream)->to_acceptor);
  }

  std::vector<std::vector<std::uint8_t>> peer_certificates() const override {
    std::lock_guard lock(net_->m);
    const auto& cert = link_->sides[1 - side_].presented_cert;
    if (cert.empty()) return {};
    return {cert};
  }

  base::SocketAddr remote_address() const override { return link_->sides[1 - side_].local; }

  void close(std::uint64_t code, std::string_view reason) override {
    std::lock_guard lock(net_->m);
    net_->close_link(*link_, side_, code, reason);
  }

  std::optional<CloseInfo> close_reason() const override {
    std::lock_guard lock(net_->m);
    return link_->sides[side_].close;
  }

  asio::awaitable<CloseInfo> closed() override {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<WakeChannel> wake;
      {
        std::lock_guard lock(net_->m);
        if (auto& close = here().close) co_return *close;
        wake = here().close_waiters.add(ex);
      }
      auto waiting = wait_on(*wake);
      const bool woke = co_await std::move(waiting);
      if (!woke) {
        std::lock_guard lock(net_->m);
        if (auto& close = here().close) co_return *close;
        co_return CloseInfo{CloseOrigin::Local, 0, "operation cancelled"};
      }
    }
  }

  // Called with the lock held.
  Side& here() { return link_->sides[side_]; }
  Side& there() { return link_->sides[1 - side_]; }
  Link& link() { return *link_; }
  State& net() { return *net_; }

  // Makes this stream and every stream opened before it acceptable on the other side. Lock held.
  void announce(const std::shared_ptr<PendingStream>& stream) {
    if (stream->announced) return;
    auto& opened = here().opened;
    auto it = std::find(opened.begin(), opened.end(), stream);
    for (auto jt = opened.begin(); jt != opened.end() && jt <= it; ++jt) {
      auto& s = *jt;
      if (s->bidirectional != stream->bidirectional || s->announced) continue;
      s->announced = true;
      (s->bidirectional ? there().incoming_bi : there().incoming_uni).push_back(s);
    }
    std::erase_if(opened, [](const auto& s) { return s->announced; });
    there().accept_waiters.notify_all();
  }

  void kill() {
    std::lock_guard lock(net_->m);
    net_->end_timed_out(*link_);
  }

 private:
  // Stream ids follow QUIC: the low two bits say who opened it (0 dialer, 1 acceptor) and whether
  // it is unidirectional.
  std::shared_ptr<PendingStream> open_stream(bool bidirectional) {
    auto stream = std::make_shared<PendingStream>();
    stream->bidirectional = bidirectional;
    std::uint64_t& counter = bidirectional ? here().next_bi : here().next_uni;
    const std::uint64_t id =
        (counter++ << 2) | (bidirectional ? 0u : 2u) | static_cast<std::uint64_t>(side_);
    stream->to_acceptor = std::make_shared<Pipe>();
    stream->to_acceptor->id = id;
    link_->pipes.push_back(stream->to_acceptor);
    if (bidirectional) {
      stream->to_opener = std::make_shared<Pipe>();
      stream->to_opener->id = id;
      link_->pipes.push_back(stream->to_opener);
    }
    here().opened.push_back(stream);
    return stream;
  }

  asio::awaitable<Result<std::shared_ptr<PendingStream>>> next_incoming(bool bidirectional) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<WakeChannel> wake;
      {
        std::lock_guard lock(net_->m);
        if (auto& close = here().close)
          co_return std::unexpected(TransportError::transport(*close));
        auto& queue = bidirectional ? here().incoming_bi : here().incoming_uni;
        if (!queue.empty()) {
          auto stream = queue.front();
          queue.pop_front();
          co_return stream;
        }
        wake = here().accept_waiters.add(ex);
      }
      auto waiting = wait_on(*wake);
      const bool woke = co_await std::move(waiting);
      if (!woke) co_return std::unexpected(TransportError::cancelled());
    }
  }

  std::shared_ptr<State> net_;
  std::shared_ptr<Link> link_;
  int side_;
  std::shared_ptr<EndpointState> endpoint_;  // keeps the endpoint's address taken while in use
};

// Lock held.
std::optional<TransportError> MemorySendStream::check_writable() {
  if (auto& close = connection_->here().close) return TransportError::write(close->text(), *close);
  if (done_) return TransportError::write("stream already finished");
  if (pipe_->stopped)
    return TransportError::write(fmt::format("stream stopped by peer (code {})", *pipe_->stopped));
  return std::nullopt;
}

MemorySendStream::~MemorySendStream() {
  if (!done_) reset(0);
}

asio::awaitable<Result<std::size_t>> MemorySendStream::write(std::span<const std::uint8_t> data) {
  co_return try_write(data);
}

// The in-memory pipe has no flow control: a write always takes everything.
Result<std::size_t> MemorySendStream::try_write(std::span<const std::uint8_t> data) {
  std::lock_guard lock(connection_->net().m);
  if (auto failure = check_writable()) return std::unexpected(std::move(*failure));
  if (data.empty()) return std::size_t{0};
  pipe_->chunks.emplace_back(data.begin(), data.end());
  pipe_->readers.notify_all();
  connection_->announce(stream_);
  return data.size();
}

asio::awaitable<Result<void>> MemorySendStream::finish() {
  std::lock_guard lock(connection_->net().m);
  if (auto failure = check_writable()) co_return std::unexpected(std::move(*failure));
  done_ = true;
  pipe_->fin = true;
  pipe_->readers.notify_all();
  connection_->announce(stream_);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> MemorySendStream::acknowledged() {
  std::lock_guard lock(connection_->net().m);
  if (pipe_->fin) co_return Result<void>{};
  if (auto& close = connection_->here().close)
    co_return std::unexpected(TransportError::write(close->text(), *close));
  if (pipe_->stopped) {
    co_return std::unexpected(
        TransportError::write(fmt::format("stream stopped by peer (code {})", *pipe_->stopped)));
  }
  co_return std::unexpected(TransportError::write("stream not finished"));
}

void MemorySendStream::reset(std::uint64_t code) {
  std::lock_guard lock(connection_->net().m);
  if (done_) return;
  done_ = true;
  pipe_->reset = code;
  pipe_->chunks.clear();
  pipe_->front_offset = 0;
  pipe_->readers.notify_all();
  // A reset stream the peer has never seen needs no announcement; one it may be reading does.
  if (!connection_->link().is_closed()) connection_->announce(stream_);
}

MemoryRecvStream::~MemoryRecvStream() {
  if (!at_end_) stop(0);
}

asio::awaitable<Result<std::size_t>> MemoryRecvStream::read(std::span<std::uint8_t> buffer) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<WakeChannel> wake;
    {
      std::lock_guard lock(connection_->net().m);
      Pipe& pipe = *pipe_;
      if (pipe.reset) {
        co_return std::unexpected(
            TransportError::read(fmt::format("stream reset by peer (code {})", *pipe.reset)));
      }
      if (pipe.stopped) co_return std::unexpected(TransportError::read("stream stopped"));
      std::size_t filled = 0;
      while (filled < buffer.size() && !pipe.chunks.empty()) {
        auto& front = pipe.chunks.front();
        const std::size_t n = std::min(buffer.size() - filled, front.size() - pipe.front_offset);
        std::copy_n(front.begin() + static_cast<std::ptrdiff_t>(pipe.front_offset), n,
                    buffer.begin() + filled);
        filled += n;
        pipe.front_offset += n;
        if (pipe.front_offset == front.size()) {
          pipe.chunks.pop_front();
          pipe.front_offset = 0;
        }
      }
      if (filled > 0) co_return filled;
      if (pipe.fin) {
        at_end_ = true;
        co_return std::size_t{0};
      }
      if (auto& close = connection_->here().close)
        co_return std::unexpected(TransportError::read(close->text(), *close));
      wake = pipe.readers.add(ex);
    }
    auto waiting = wait_on(*wake);
    const bool woke = co_await std::move(waiting);
    if (!woke) co_return std::unexpected(TransportError::cancelled());
  }
}

void MemoryRecvStream::stop(std::uint64_t code) {
  std::lock_guard lock(connection_->net().m);
  if (pipe_->stopped || at_end_) return;
  pipe_->stopped = code;
  pipe_->chunks.clear();
  pipe_->front_offset = 0;
  pipe_->readers.notify_all();
}

class MemoryEndpoint final : public Endpoint {
 public:
  MemoryEndpoint(std::shared_ptr<State> net, std::shared_ptr<EndpointState> state)
      : net_(std::move(net)), state_(std::move(state)) {}

  ~MemoryEndpoint() override {
    // Established connections keep running; only accepting ends, as when the handle of a real
    // endpoint is dropped while its connections are in use.
    std::deque<std::shared_ptr<MemoryConnection>> unaccepted;
    {
      std::lock_guard lock(net_->m);
      state_->closed = true;
      unaccepted.swap(state_->accept_queue);
      state_->accept_waiters.notify_all();
    }
    // Dropping them closes them; done outside the lock because their destructors take it.
  }

  base::SocketAddr local_address() const override { return state_->address; }

  asio::awaitable<Result<std::shared_ptr<Connection>>> connect(base::SocketAddr address,
                                                               std::string_view) override {
    std::lock_guard lock(net_->m);
    if (state_->closed) co_return std::unexpected(TransportError::connect("endpoint stopping"));
    if (auto it = net_->dial_failures.find(address); it != net_->dial_failures.end()) {
      co_return std::unexpected(it->second);
    }
    auto target = net_->live_endpoint(address);
    if (!target) {
      co_return std::unexpected(TransportError::transport(CloseInfo{CloseOrigin::TimedOut, 0, {}}));
    }
    auto link = std::make_shared<Link>();
    link->sides[0].endpoint = state_;
    link->sides[0].local = state_->address;
    link->sides[0].presented_cert = state_->identity.cert_der;
    link->sides[1].endpoint = target;
    link->sides[1].local = target->address;
    link->sides[1].presented_cert = target->identity.cert_der;
    state_->links.push_back(link);
    if (target != state_) target->links.push_back(link);
    auto dialer = std::make_shared<MemoryConnection>(net_, link, 0, state_);
    auto acceptor = std::make_shared<MemoryConnection>(net_, link, 1, target);
    target->accept_queue.push_back(std::move(acceptor));
    target->accept_waiters.notify_all();
    co_return std::shared_ptr<Connection>(std::move(dialer));
  }

  asio::awaitable<std::optional<std::shared_ptr<Connection>>> accept() override {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<WakeChannel> wake;
      // Connections whose dialer already gave up; released after the lock, since their
      // destructors take it.
      std::vector<std::shared_ptr<MemoryConnection>> abandoned;
      {
        std::lock_guard lock(net_->m);
        if (state_->closed) co_return std::nullopt;
        while (!state_->accept_queue.empty()) {
          auto connection = std::move(state_->accept_queue.front());
          state_->accept_queue.pop_front();
          if (!connection->link().is_closed())
            co_return std::shared_ptr<Connection>(std::move(connection));
          abandoned.push_back(std::move(connection));
        }
        wake = state_->accept_waiters.add(ex);
      }
      abandoned.clear();
      auto waiting = wait_on(*wake);
      const bool woke = co_await std::move(waiting);
      if (!woke) co_return std::nullopt;
    }
  }

  void close(std::uint64_t code, std::string_view reason) override {
    std::deque<std::shared_ptr<MemoryConnection>> unaccepted;
    {
      std::lock_guard lock(net_->m);
      state_->closed = true;
      for (auto& weak : state_->links) {
        auto link = weak.lock();
        if (!link) continue;
        const int side = link->sides[0].endpoint.lock() == state_ ? 0 : 1;
        net_->close_link(*link, side, code, reason);
      }
      unaccepted.swap(state_->accept_queue);
      state_->accept_waiters.notify_all();
      state_->idle_waiters.notify_all();
    }
  }

  asio::awaitable<void> wait_idle() override {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<WakeChannel> wake;
      {
        std::lock_guard lock(net_->m);
        std::erase_if(state_->links,
                      [](const std::weak_ptr<Link>& weak) { return weak.expired(); });
        if (state_->idle()) co_return;
        wake = state_->idle_waiters.add(ex);
      }
      auto waiting = wait_on(*wake);
      const bool woke = co_await std::move(waiting);
      if (!woke) co_return;
    }
  }

 private:
  std::shared_ptr<State> net_;
  std::shared_ptr<EndpointState> state_;
};

}  // namespace

MemoryNetwork::MemoryNetwork() : state_(std::make_shared<State>()) {}
MemoryNetwork::~MemoryNetwork() = default;

Result<std::shared_ptr<Endpoint>> MemoryNetwork::bind(const NodeIdentity& identity,
                                                      base::SocketAddr address) {
  std::lock_guard lock(state_->m);
  if (address.port() == 0) {
    for (;;) {
      const std::uint16_t port = state_->next_port;
      state_->next_port = port == 65535 ? 49152 : static_cast<std::uint16_t>(port + 1);
      base::SocketAddr candidate =
          address.is_v4() ? base::SocketAddr::v4(address.v4_octets(), port)
                          : base::SocketAddr::v6(address.v6_bytes(), port, address.flowinfo(),
                                                 address.scope_id());
      auto it = state_->bound.find(candidate);
      if (it == state_->bound.end() || it->second.expired()) {
        address = candidate;
        break;
      }
    }
  } else if (auto it = state_->bound.find(address); it != state_->bound.end()) {
    auto held = it->second.lock();
    if (held && !held->closed)
      return std::unexpected(TransportError::endpoint("address already in use"));
  }
  auto endpoint = std::make_shared<EndpointState>();
  endpoint->address = address;
  endpoint->identity = identity;
  state_->bound[address] = endpoint;
  return std::shared_ptr<Endpoint>(std::make_shared<MemoryEndpoint>(state_, std::move(endpoint)));
}

void MemoryNetwork::fail_dials_to(base::SocketAddr address, std::optional<TransportError> failure) {
  std::lock_guard lock(state_->m);
  if (failure) {
    state_->dial_failures.insert_or_assign(address, std::move(*failure));
  } else {
    state_->dial_failures.erase(address);
  }
}

void MemoryNetwork::kill_endpoint(base::SocketAddr address) {
  std::deque<std::shared_ptr<MemoryConnection>> unaccepted;
  std::lock_guard lock(state_->m);
  auto it = state_->bound.find(address);
  if (it == state_->bound.end()) return;
  if (auto endpoint = it->second.lock()) {
    endpoint->closed = true;
    for (auto& weak : endpoint->links) {
      if (auto link = weak.lock()) state_->end_timed_out(*link);
    }
    unaccepted.swap(endpoint->accept_queue);
    endpoint->accept_waiters.notify_all();
    endpoint->idle_waiters.notify_all();
  }
  state_->bound.erase(it);
  // `unaccepted` is declared before the lock, so it is destroyed after the lock is released.
}

void MemoryNetwork::kill(Connection& connection) {
  if (auto* memory = dynamic_cast<MemoryConnection*>(&connection)) memory->kill();
}

}  // namespace quillmere::transport::testing
