// The endpoint: its socket and the loop that reads it, the map from connection ids to
// connections, dialing and accepting, and shutting down.
#include <fmt/format.h>

#include <algorithm>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <cstring>
#include <quillmere/base/log.hpp>
#include <quillmere/base/random.hpp>
#include <system_error>
#include <utility>

#include "endpoint/engine_support.hpp"

namespace quillmere::transport::quic {

namespace {

// Batches read per readiness wake-up before other work gets a turn.
constexpr int kBatchesPerWake = 16;
// No QUIC packet is shorter than this: a short header carries one of our 18-byte connection ids,
// and the shortest packet of any kind (a stateless reset) has 21 bytes. Shorter datagrams are
// dropped before ngtcp2 sees them (its header decoder must not be given an empty one).
constexpr std::size_t kMinDatagram = 21;

// Breaks the endpoint/connection cycle of every endpoint still open when its io_context goes
// away (the loop stopped first), so nothing they hold is leaked.
class EngineRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit EngineRegistry(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<EndpointCore>& endpoint) {
    std::lock_guard lock(mutex_);
    std::erase_if(endpoints_, [](const auto& w) { return w.expired(); });
    endpoints_.push_back(endpoint);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<EndpointCore>> endpoints;
    {
      std::lock_guard lock(mutex_);
      endpoints.swap(endpoints_);
    }
    for (auto& w : endpoints)
      if (auto endpoint = w.lock()) endpoint->abandon();
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<EndpointCore>> endpoints_;
};

asio::execution_context::id EngineRegistry::id;

}  // namespace

EndpointCore::EndpointCore(asio::any_io_executor ex, std::shared_ptr<TlsSetup> tls)
    : executor_(ex),
      sync_(std::make_shared<Sync>()),
      socket_(ex),
      tls_(std::move(tls)),
      timer_(ex),
      tx_buf_(new std::uint8_t[UdpSocket::kMaxTrainBytes]),
      accept_signal_(sync_),
      idle_signal_(sync_) {}

EndpointCore::~EndpointCore() = default;

Result<std::shared_ptr<EndpointCore>> EndpointCore::bind(asio::any_io_executor ex,
                                                         const Credentials& creds,
                                                         const base::SocketAddr& addr,
                                                         const IoOptions& options) {
  auto tls = TlsSetup::create(creds);
  if (!tls) return std::unexpected(TransportError::tls(tls.error()));
  std::shared_ptr<EndpointCore> ep(new EndpointCore(ex, std::move(*tls)));

  sockaddr_storage ss;
  socklen_t len = to_sockaddr(addr, ss);
  asio::ip::udp::endpoint want;
  std::memcpy(want.data(), &ss, len);
  want.resize(len);
  if (auto ec = ep->socket_.open(want, options))
    return std::unexpected(TransportError::endpoint(
        fmt::format("could not bind {}: {}", addr.to_string(), UdpSocket::error_text(ec))));
  std::error_code ec;
  auto local = ep->socket_.asio_socket().local_endpoint(ec);
  if (ec) return std::unexpected(TransportError::tls(ec.message()));
  ep->local_len_ = static_cast<socklen_t>(local.size());
  std::memcpy(&ep->local_, local.data(), local.size());
  ep->local_addr_ = from_sockaddr(reinterpret_cast<const sockaddr*>(&ep->local_));
  base::random::fill(ep->reset_secret_);
  ep->reply_credit_ = kReplyBurst;
  ep->reply_credit_at_ = now_ts();
  // Under virtual time a test's advance() must not move on while datagrams sit in the socket that
  // the reactor has not reported yet.
  if (base::clock::is_virtual()) {
    ep->pending_input_.emplace(asio::query(ex, asio::execution::context), [raw = ep.get()] {
      std::error_code unknown;
      return !raw->shut_ && raw->socket_.is_open() &&
             raw->socket_.asio_socket().available(unknown) > 0;
    });
  }
  base::log::info(kLogTarget, "Node endpoint bound",
                  {base::log::field("listen", ep->local_addr_.to_string())});
  asio::use_service<EngineRegistry>(asio::query(ex, asio::execution::context)).add(ep);
  Locked locked(*ep->sync_);
  ep->start_wait();
  return ep;
}

void EndpointCore::start_wait() {
  if (shut_ || reading_posted_) return;
  if (socket_.receives_by_completion()) {
    // A failed receive (a datagram larger than any packet) is followed by reads as after one that
    // worked, and the receive is set up again; a closed socket ends it.
    socket_.receive_next([self = shared_from_this()](std::error_code ec) {
      if (ec != asio::error::operation_aborted) self->on_readable();
    });
    return;
  }
  socket_.asio_socket().async_wait(asio::socket_base::wait_read,
                                   [self = shared_from_this()](std::error_code ec) {
                                     if (!ec) self->on_readable(true);
                                   });
}

void EndpointCore::on_readable(bool reported) {
  std::vector<std::shared_ptr<ConnCore>> touched;  // let go of once the lock is released
  bool drained = false;
  {
    Locked locked(*sync_, Wake::Dispatch);
    reading_posted_ = false;
    if (shut_) return;
    if (reported) socket_.readiness_reported();
    drained = !read_socket(touched, kBatchesPerWake);
    // Other waiters than a link's readers (a Copy's reader or writer, whose next piece may take a
    // while on this thread) leave the socket watched while they run, so that a Pointer behind
    // them can be read by another thread of the loop.
    if (drained && !sync_->woken.empty()) {
      start_wait();
      drained = false;
    }
  }
  // Only a link's readers were woken, and they have run by now (on this thread where they could):
  // setting up the next wait is a system call (the reactor's re-arm) that a link's message need
  // not wait for. Whatever arrives meanwhile is reported as soon as the wait is set up.
  if (drained) {
    Locked locked(*sync_);
    start_wait();
  }
}

bool EndpointCore::read_socket(std::vector<std::shared_ptr<ConnCore>>& touched, int batches) {
  bool more = false;
  {
    // Every connection the datagrams reached moves its deadline; the timer follows once.
    TimerBatch batch(*this);
    // A message for a waiting reader (a link's input, say) ends the read right after its
    // datagram: its reader is woken only once the lock is let go, and the socket may hold a
    // Copy's worth of packets behind it.
    bool message = false;
    for (int i = 0; i < batches && !message; ++i) {
      more = socket_.receive(
          [&](const sockaddr* from, socklen_t from_len, std::span<const std::uint8_t> pkt) {
            on_datagram(from, from_len, pkt);
            message = std::exchange(message_woken_, false);
            return message;
          });
      if (!more) break;
    }
    touched.swap(touched_);
    for (auto& c : touched) c->after_receive();
  }
  if (more) {
    // The socket still holds datagrams: read on after other work had a turn.
    reading_posted_ = true;
    asio::post(executor_, [self = shared_from_this()] { self->on_readable(); });
  }
  return more;
}

void EndpointCore::on_datagram(const sockaddr* remote, socklen_t remote_len,
                               std::span<const std::uint8_t> pkt) {
  if (pkt.size() < kMinDatagram) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    send_version_negotiation(vc, remote, remote_len, pkt.size());
    return;
  }
  if (rv != 0) return;
  std::shared_ptr<ConnCore> conn;
  if (auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
    conn = it->second;
  } else if (vc.version != 0) {
    // A long header with an unknown destination: the first packet of a new connection, if any.
    if (shut_) return;
    // Only QUIC 1 is spoken. ngtcp2 would also start connections of the drafts and of the
    // provisional version 2, whose ClientHello names its transport parameters differently; those
    // are answered like any other version.
    if (vc.version != NGTCP2_PROTO_VER_V1) {
      send_version_negotiation(vc, remote, remote_len, pkt.size());
      return;
    }
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return;
    conn = std::make_shared<ConnCore>(shared_from_this(), true);
    if (!conn->init_server(hd, remote, remote_len)) {
      for (auto& key : conn->cids_) by_cid_.erase(key);
      return;
    }
    live_.insert(conn);
  } else {
    if (!(pkt[0] & 0x80)) answer_unknown_short(vc, remote, remote_len, pkt);
    return;
  }
  conn->on_datagram(remote, remote_len, pkt);
  if (std::find(touched_.begin(), touched_.end(), conn) == touched_.end()) touched_.push_back(conn);
}

void EndpointCore::send(const sockaddr* remote, socklen_t remote_len, const std::uint8_t* data,
                        std::size_t len, std::size_t segment) {
  if (socket_.is_open()) socket_.send(remote, remote_len, data, len, segment);
}

void EndpointCore::add_cid(const std::shared_ptr<ConnCore>& conn, const ngtcp2_cid& cid) {
  const CidKey key(cid);
  by_cid_[key] = conn;
  conn->cids_.push_back(key);
}

void EndpointCore::remove_cid(const ngtcp2_cid& cid) { by_cid_.erase(CidKey(cid)); }

void EndpointCore::connection_established(const std::shared_ptr<ConnCore>& conn) {
  if (shut_) return;
  accepted_.push_back(conn);
  accept_signal_.notify();
}

void EndpointCore::connection_finished(ConnCore& conn) {
  // The references are dropped once the lock is released: the connection is usually in the
  // middle of one of its own member functions right now.
  for (auto& key : conn.cids_) {
    auto it = by_cid_.find(key);
    if (it != by_cid_.end() && it->second.get() == &conn) {
      sync_->released.push_back(std::move(it->second));
      by_cid_.erase(it);
    }
  }
  conn.cids_.clear();
  for (auto it = live_.begin(); it != live_.end(); ++it) {
    if (it->get() == &conn) {
      sync_->released.push_back(*it);
      live_.erase(it);
      break;
    }
  }
  if (live_.empty()) idle_signal_.notify();
}

asio::awaitable<Result<std::shared_ptr<ConnCore>>> EndpointCore::connect(
    base::SocketAddr remote, const std::string& server_name) {
  std::shared_ptr<ConnCore> conn;
  {
    Locked locked(*sync_);
    if (shut_) co_return std::unexpected(TransportError::connect("endpoint stopping"));
    if (remote.port() == 0 || remote.family() != local_addr_.family())
      co_return std::unexpected(TransportError::connect("invalid remote address"));
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(remote, ss);
    conn = std::make_shared<ConnCore>(shared_from_this(), false);
    if (auto r = conn->init_client(reinterpret_cast<sockaddr*>(&ss), len, server_name); !r) {
      for (auto& key : conn->cids_) by_cid_.erase(key);
      co_return std::unexpected(r.error());
    }
    live_.insert(conn);
    conn->flush();
  }
  auto established = co_await conn->wait_established();
  if (!established) {
    conn->close(0, "");
    co_return std::unexpected(established.error());
  }
  co_return conn;
}

asio::awaitable<std::shared_ptr<ConnCore>> EndpointCore::accept() {
  for (;;) {
    std::shared_ptr<ConnCore> next;
    bool over = false;
    {
      Locked locked(*sync_);
      if (!accepted_.empty()) {
        next = std::move(accepted_.front());
        accepted_.pop_front();
      } else {
        over = shut_;
      }
    }
    if (next || over) co_return next;
    auto woke = co_await accept_signal_.wait([this] { return !accepted_.empty() || shut_; });
    if (!woke) co_return nullptr;
  }
}

asio::awaitable<void> EndpointCore::wait_idle() {
  for (;;) {
    bool idle = false;
    {
      Locked locked(*sync_);
      idle = live_.empty();
    }
    if (idle) co_return;
    auto woke = co_await idle_signal_.wait([this] { return live_.empty(); });
    if (!woke) co_return;
  }
}

void EndpointCore::shutdown(std::uint64_t code, std::string_view reason) {
  Locked locked(*sync_);
  if (shut_) return;
  shut_ = true;
  auto conns = std::vector<std::shared_ptr<ConnCore>>(live_.begin(), live_.end());
  for (auto& c : conns) c->end_now(code, reason, false);
  // Nothing is left holding a connection (nor a connection the endpoint): no closing period
  // without a socket.
  for (auto& [key, c] : by_cid_) sync_->released.push_back(std::move(c));
  by_cid_.clear();
  for (auto& c : accepted_) sync_->released.push_back(std::move(c));
  accepted_.clear();
  socket_.close();
  accept_signal_.notify();
  idle_signal_.notify();
}

void EndpointCore::abandon() {
  Locked locked(*sync_);
  shut_ = true;
  timer_.cancel();
  timer_at_.reset();
  earliest_ = kNoDeadline;
  earliest_stale_ = false;
  for (const auto& c : live_) c->abandon();
  for (auto& c : live_) sync_->released.push_back(c);
  live_.clear();
  for (auto& [key, c] : by_cid_) sync_->released.push_back(std::move(c));
  by_cid_.clear();
  for (auto& c : accepted_) sync_->released.push_back(std::move(c));
  accepted_.clear();
  accept_signal_.abandon();
  idle_signal_.abandon();
  socket_.close();
}

}  // namespace quillmere::transport::quic
