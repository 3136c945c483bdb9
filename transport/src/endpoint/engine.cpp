#include "endpoint/engine.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>

#include <algorithm>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <cerrno>
#include <cstring>
#include <quillmere/base/log.hpp>
#include <quillmere/base/random.hpp>
#include <system_error>

namespace quillmere::transport::quic {
namespace {

constexpr std::string_view kLogTarget = "quillmere_transport::endpoint";
constexpr std::size_t kCidLen = 18;
// Batches read per readiness wake-up before other work gets a turn.
constexpr int kBatchesPerWake = 16;
constexpr std::size_t kMinChunk = 16 * 1024;
// No QUIC packet is shorter than this: a short header carries one of our 18-byte connection ids,
// and the shortest packet of any kind (a stateless reset) has 21 bytes. Shorter datagrams are
// dropped before ngtcp2 sees them (its header decoder must not be given an empty one).
constexpr std::size_t kMinDatagram = 21;
// A client's first datagram is at least this large; only such a datagram is answered with a
// Version Negotiation packet, which is smaller, so it can never amplify a forged sender's traffic.
constexpr std::size_t kMinInitialDatagram = NGTCP2_MAX_UDP_PAYLOAD_SIZE;
// Random bytes ahead of the token in our stateless resets: 41-byte resets, like a short packet.
constexpr std::size_t kResetRandMax = 25;
// Replies to strangers (version negotiation, stateless resets): a burst, then so many a second.
constexpr double kReplyBurst = 20;
constexpr double kRepliesPerSecond = 100;
// A read that frees this much of a stream window sends the update at once.
constexpr std::size_t kWindowUpdateNow = kStreamWindow / 8;
// At most this many packets in one read count as a request whose answer the ACK waits for.
constexpr std::size_t kAnswerWaitPackets = 2;
// Packets one write loop sends before other work gets a turn.
constexpr std::size_t kMaxPacketsPerFlush = 64;

ngtcp2_duration to_duration(std::chrono::nanoseconds d) {
  return static_cast<ngtcp2_duration>(d.count());
}

void random_bytes(std::uint8_t* dest, std::size_t len) { base::random::fill(std::span(dest, len)); }

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLen;
  random_bytes(cid.data, kCidLen);
  return cid;
}

socklen_t to_sockaddr(const base::SocketAddr& addr, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (addr.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(addr.port());
    auto o = addr.v4_octets();
    std::memcpy(&sin->sin_addr, o.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(addr.port());
  sin6->sin6_flowinfo = htonl(addr.flowinfo());
  sin6->sin6_scope_id = addr.scope_id();
  auto b = addr.v6_bytes();
  std::memcpy(&sin6->sin6_addr, b.data(), 16);
  return sizeof(sockaddr_in6);
}

base::SocketAddr from_sockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<std::uint8_t, 4> o{};
    std::memcpy(o.data(), &sin->sin_addr, 4);
    return base::SocketAddr::v4(o, ntohs(sin->sin_port));
  }
  auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), &sin6->sin6_addr, 16);
  return base::SocketAddr::v6(b, ntohs(sin6->sin6_port), ntohl(sin6->sin6_flowinfo),
                              sin6->sin6_scope_id);
}

std::string close_reason_text(const ngtcp2_connection_close_error& ccerr) {
  return std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
}

TransportError cancelled() { return TransportError::cancelled(); }

// Reason texts are cut so that the close always fits into one packet.
constexpr std::size_t kMaxReason = 1000;

CloseInfo failed(std::uint64_t code, std::string what) {
  return CloseInfo{CloseOrigin::Failed, code, std::move(what)};
}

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

// ---------------------------------------------------------------------------------------------

bool Sync::held_here() const { return held_lock() == this; }

Locked::Locked(Sync& sync, Wake wake) : sync_(sync), wake_(wake), outer_(held_lock()) {
  sync_.mutex.lock();
  set_held_lock(&sync_);
}

Locked::~Locked() {
  std::vector<std::pair<WaitHandler, bool>> woken;
  std::vector<std::shared_ptr<void>> released;
  std::vector<WaitHandler> dropped;
  woken.swap(sync_.woken);
  released.swap(sync_.released);
  dropped.swap(sync_.dropped);
  set_held_lock(outer_);
  sync_.mutex.unlock();
  dropped.clear();
  released.clear();
  for (auto& [handler, ok] : woken) {
    auto ex = handler.get_executor();
    auto resume = [h = std::move(handler), ok = ok]() mutable { std::move(h)(ok); };
    if (wake_ == Wake::Dispatch)
      asio::dispatch(ex, std::move(resume));
    else
      asio::post(ex, std::move(resume));
  }
}

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks: they record what happened and wake waiters, nothing more.

struct Callbacks {
  static ConnCore& self(void* user_data) { return *static_cast<ConnCore*>(user_data); }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    random_bytes(dest, len);
  }

  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                   std::size_t cidlen, void* user_data) {
    cid->datalen = cidlen;
    random_bytes(cid->data, cidlen);
    auto& c = self(user_data);
    c.endpoint_->reset_token(*cid, token);
    c.endpoint_->add_cid(c.shared_from_this(), *cid);
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto& c = self(user_data);
    c.endpoint_->remove_cid(*cid);
    std::erase(c.cids_, CidKey(*cid));
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    auto& c = self(user_data);
    c.peer_chain_ = peer_certificates(c.session_);
    // The server's handshake is done once it has checked the client's Finished. The client
    // waits for HANDSHAKE_DONE (handshake_confirmed), because only then has the server
    // accepted the client's certificate signature.
    if (c.server_) {
      c.established_ = true;
      c.state_signal_.notify();
      c.endpoint_->connection_established(c.shared_from_this());
    }
    return 0;
  }

  static int handshake_confirmed(ngtcp2_conn*, void* user_data) {
    auto& c = self(user_data);
    if (!c.server_) {
      c.established_ = true;
      c.state_signal_.notify();
    }
    return 0;
  }

  static int stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
    auto& c = self(user_data);
    auto s = c.add_stream(stream_id, false);
    if (ngtcp2_is_bidi_stream(stream_id))
      c.incoming_bidi_.push_back(std::move(s));
    else
      c.incoming_uni_.push_back(std::move(s));
    c.incoming_signal_.notify();
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                              std::uint64_t, const std::uint8_t* data, std::size_t datalen,
                              void* user_data, void*) {
    auto& c = self(user_data);
    auto* s = c.stream(stream_id);
    if (!s) return 0;
    if (!s->read_stopped) s->deliver(data, datalen);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
    if (s->readable.has_waiters()) c.reader_woken_ = true;
    s->readable.notify();
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                      std::uint64_t datalen, void* user_data, void*) {
    auto& c = self(user_data);
    if (auto* s = c.stream(stream_id)) c.release_acked(*s, offset, datalen);
    return 0;
  }

  static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                          std::uint64_t app_error_code, void* user_data, void*) {
    auto& c = self(user_data);
    auto s = c.find_stream(stream_id);
    if (!s) return 0;
    s->closed = true;
    if (s->fin_sent && !(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) s->fin_acked = true;
    // A send side that ends with an error code we did not set was stopped by the peer.
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && s->local_send() &&
        !s->write_reset && !s->fin_acked) {
      s->peer_stopped = true;
      s->stop_sending_code = app_error_code;
    }
    if (!s->fin_received && !s->reset_code && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET))
      s->reset_code = app_error_code;
    s->readable.notify();
    s->writable.notify();
    c.send_ready_.erase(stream_id);
    c.streams_.erase(stream_id);
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code,
                          void* user_data, void*) {
    auto& c = self(user_data);
    if (auto s = c.find_stream(stream_id)) {
      s->reset_code = code;
      s->readable.notify();
    }
    return 0;
  }

  static int extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
    self(user_data).credit_signal_.notify();
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                                    void* user_data, void*) {
    auto& c = self(user_data);
    if (auto s = c.find_stream(stream_id)) {
      s->blocked = false;
      if (s->has_unsent()) c.send_ready_.insert(stream_id);
      s->writable.notify();
    }
    return 0;
  }

  static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*,
                                  void* user_data) {
    self(user_data).stateless_reset_ = true;
    return 0;
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnCore*>(ref->user_data)->conn_;
  }

  static ngtcp2_callbacks table(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.handshake_completed = handshake_completed;
    cb.handshake_confirmed = handshake_confirmed;
    cb.stream_open = stream_open;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.extend_max_local_streams_bidi = extend_max_local_streams;
    cb.extend_max_local_streams_uni = extend_max_local_streams;
    cb.extend_max_stream_data = extend_max_stream_data;
    cb.recv_stateless_reset = recv_stateless_reset;
    return cb;
  }

  static void settings_and_params(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.max_stream_window = kStreamWindow;
    // Every packet that asks for an acknowledgement gets one with our next packet: ngtcp2 would
    // otherwise hold it back for a fraction of the round trip and then send it on its own, just
    // after an answer that went out faster. When that next packet leaves is ours to decide
    // (after_receive).
    settings.ack_thresh = 1;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = kMaxStreams;
    params.initial_max_streams_uni = kMaxStreams;
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_stream_data_uni = kCopyStreamWindow;
    // The connection as a whole is not flow-controlled; each stream's window limits it.
    params.initial_max_data = (std::uint64_t{1} << 62) - 1;
    params.max_idle_timeout = to_duration(kIdleTimeout);
  }
};

// ---------------------------------------------------------------------------------------------

ConnCore::ConnCore(std::shared_ptr<EndpointCore> endpoint, bool server)
    : endpoint_(std::move(endpoint)),
      sync_(endpoint_->sync()),
      server_(server),
      state_signal_(sync_),
      incoming_signal_(sync_),
      credit_signal_(sync_) {}

ConnCore::~ConnCore() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

template <class MakeConn>
Result<void> ConnCore::start(const sockaddr* remote, socklen_t remote_len, gnutls_session_t session,
                             MakeConn make_conn) {
  session_ = session;
  std::memcpy(&remote_, remote, remote_len);
  remote_len_ = remote_len;
  remote_addr_ = from_sockaddr(remote);
  const sockaddr* local = endpoint_->local_sockaddr(local_len_);
  std::memcpy(&local_, local, local_len_);

  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), local_len_},
                   {reinterpret_cast<sockaddr*>(&remote_), remote_len_},
                   nullptr};
  auto cb = Callbacks::table(server_);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Callbacks::settings_and_params(settings, params);
  if (int rv = make_conn(path, cb, settings, params); rv != 0)
    return std::unexpected(TransportError::transport(ngtcp2_strerror(rv)));
  conn_ref_ = {Callbacks::get_conn, this};
  gnutls_session_set_ptr(session_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, to_duration(kKeepAlive));
  return {};
}

Result<void> ConnCore::init_client(const sockaddr* remote, socklen_t remote_len,
                                   const std::string& server_name) {
  auto session = endpoint_->tls().new_client_session(server_name);
  if (!session) return std::unexpected(TransportError::connect(session.error()));
  const ngtcp2_cid dcid = random_cid();
  const ngtcp2_cid scid = random_cid();
  auto started =
      start(remote, remote_len, *session, [&](auto& path, auto& cb, auto& settings, auto& params) {
        return ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                      &settings, &params, nullptr, this);
      });
  if (!started) return std::unexpected(TransportError::connect(started.error().detail()));
  endpoint_->add_cid(shared_from_this(), scid);
  return {};
}

Result<void> ConnCore::init_server(const ngtcp2_pkt_hd& hd, const sockaddr* remote,
                                   socklen_t remote_len) {
  auto session = endpoint_->tls().new_server_session();
  if (!session) return std::unexpected(TransportError::tls(session.error()));
  const ngtcp2_cid scid = random_cid();
  auto started =
      start(remote, remote_len, *session, [&](auto& path, auto& cb, auto& settings, auto& params) {
        params.original_dcid = hd.dcid;
        params.stateless_reset_token_present = 1;
        endpoint_->reset_token(scid, params.stateless_reset_token);
        return ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                      &params, nullptr, this);
      });
  if (!started) return started;
  // Retransmitted Initials still carry the client's first destination id.
  endpoint_->add_cid(shared_from_this(), hd.dcid);
  endpoint_->add_cid(shared_from_this(), scid);
  return {};
}

std::shared_ptr<StreamCore> ConnCore::find_stream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

StreamCore* ConnCore::stream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

std::shared_ptr<StreamCore> ConnCore::add_stream(std::int64_t id, bool local) {
  auto s = std::make_shared<StreamCore>(sync_, id, local);
  streams_[id] = s;
  return s;
}

void ConnCore::release_acked(StreamCore& s, std::uint64_t offset, std::uint64_t len) {
  s.tx_base = std::max(s.tx_base, offset + len);
  if (s.fin_sent && s.tx_base >= s.tx_end) s.fin_acked = true;
  while (!s.tx_chunks.empty() && s.tx_chunk_start + s.tx_chunks.front().size() <= s.tx_base) {
    s.tx_chunk_start += s.tx_chunks.front().size();
    s.tx_chunks.pop_front();
  }
  s.writable.notify();
}

void ConnCore::on_datagram(const sockaddr* remote, socklen_t remote_len,
                           std::span<const std::uint8_t> pkt) {
  if (closed_) {
    // Closing period: late packets are answered with our close again, ever more rarely.
    if (linger_until_ && !close_packet_.empty()) {
      ++late_packets_;
      if ((late_packets_ & (late_packets_ - 1)) == 0)
        endpoint_->send(reinterpret_cast<const sockaddr*>(&remote_), remote_len_,
                        close_packet_.data(), close_packet_.size(), close_packet_.size());
    }
    return;
  }
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), local_len_},
                   {const_cast<sockaddr*>(remote), remote_len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  ++received_;
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, pkt.data(), pkt.size(), now_ts());
  if (rv != 0) handle_liberr(rv);
}

void ConnCore::after_receive() {
  if (closed_) return;
  // A bulk transfer (several packets in one read) is acknowledged at once, so that the sender
  // goes on while the application reads; a request of a packet or two waits for its answer.
  const bool answer_expected = reader_woken_ && established_ && received_ <= kAnswerWaitPackets;
  reader_woken_ = false;
  received_ = 0;
  if (answer_expected)
    wait_for_answer();
  else
    flush();
}

void ConnCore::wait_for_answer() {
  if (!answer_deadline_)
    answer_deadline_ =
        now_ts() + to_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(kAckWaitLimit));
  arm_timer();
}

bool ConnCore::is_reset_token(const std::uint8_t* token) const {
  if (closed_) return false;
  std::array<ngtcp2_cid_token, 16> fixed;
  std::vector<ngtcp2_cid_token> more;
  std::size_t n = ngtcp2_conn_get_num_active_dcid(conn_);
  ngtcp2_cid_token* tokens = fixed.data();
  if (n > fixed.size()) {
    more.resize(n);
    tokens = more.data();
  }
  n = ngtcp2_conn_get_active_dcid(conn_, tokens);
  for (std::size_t i = 0; i < n; ++i) {
    // Compared in constant time: a forger must not learn the token byte by byte from how fast
    // its tries are rejected.
    if (tokens[i].token_present &&
        gnutls_memcmp(tokens[i].token, token, NGTCP2_STATELESS_RESET_TOKENLEN) == 0)
      return true;
  }
  return false;
}

void ConnCore::on_stateless_reset() {
  stateless_reset_ = true;
  terminate(failed(0, "the peer no longer knows this connection (stateless reset)"), false);
}

void ConnCore::handle_liberr(int rv) {
  if (closed_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      if (stateless_reset_) {
        on_stateless_reset();
        return;
      }
      ngtcp2_connection_close_error peer;
      ngtcp2_conn_get_connection_close_error(conn_, &peer);
      if (peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        terminate(CloseInfo{CloseOrigin::Peer, peer.error_code, close_reason_text(peer)}, true);
      } else if (peer.error_code >= 0x100 && peer.error_code <= 0x1ff) {
        // QUIC's crypto error range: the low byte is the TLS alert the peer's handshake raised.
        const char* name =
            gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(peer.error_code - 0x100));
        terminate(failed(peer.error_code, fmt::format("peer aborted the handshake: TLS alert {}",
                                                      name ? name : "unknown")),
                  true);
      } else {
        auto reason = close_reason_text(peer);
        terminate(
            failed(peer.error_code, fmt::format("aborted by peer: error {:#x}{}{}", peer.error_code,
                                                reason.empty() ? "" : ": ", reason)),
            true);
      }
      return;
    }
    case NGTCP2_ERR_CLOSING:
      return;
    case NGTCP2_ERR_DROP_CONN:
      terminate(failed(0, "connection dropped"), false);
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      terminate(CloseInfo{CloseOrigin::TimedOut, 0, ""}, false);
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      // The peer answered our first packet with the versions it speaks, QUIC 1 not among them.
      terminate(failed(0, "the peer speaks no QUIC version this Node offers"), false);
      return;
    case NGTCP2_ERR_CRYPTO: {
      auto alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      send_close(ccerr);
      const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
      terminate(failed(ccerr.error_code,
                       fmt::format("TLS handshake failed: {}", name ? name : "unknown alert")),
                true);
      return;
    }
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      send_close(ccerr);
      terminate(failed(ccerr.error_code, ngtcp2_strerror(rv)), true);
      return;
  }
}

void ConnCore::send_close(const ngtcp2_connection_close_error& ccerr) {
  std::array<std::uint8_t, 1500> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr,
                                              now_ts());
  if (n <= 0) return;
  close_packet_.assign(buf.data(), buf.data() + n);
  endpoint_->send(ps.path.remote.addr, ps.path.remote.addrlen, buf.data(),
                  static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void ConnCore::terminate(CloseInfo info, bool linger) {
  if (closed_) return;
  closed_ = true;
  base::log::debug(
      kLogTarget, "connection ended",
      {base::log::field("remote", remote_addr_.to_string()), base::log::field("why", info.text())});
  {
    std::lock_guard lock(close_mutex_);
    close_info_ = std::move(info);
  }
  set_deadline(kNoDeadline);
  answer_deadline_.reset();
  send_ready_.clear();
  state_signal_.notify();
  incoming_signal_.notify();
  credit_signal_.notify();
  for (auto& [id, s] : streams_) {
    s->readable.notify();
    s->writable.notify();
  }
  // A connection that got as far as its handshake stays a while (three probe timeouts) so that
  // the peer's late packets are absorbed, and answered with our close, instead of looking like
  // packets of a connection we never had.
  if (linger && established_) {
    linger_until_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
    arm_timer();
  } else {
    finished();
  }
}

void ConnCore::finished() {
  linger_until_.reset();
  set_deadline(kNoDeadline);
  endpoint_->connection_finished(*this);
}

void ConnCore::end_now(std::uint64_t code, std::string_view reason, bool silently) {
  if (!closed_) {
    if (!silently) {
      reason = reason.substr(0, kMaxReason);
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_set_application_error(
          &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
      write_streams();
      if (!closed_) send_close(ccerr);
    }
    terminate(CloseInfo{CloseOrigin::Local, code, std::string(reason)}, false);
  } else if (linger_until_) {
    finished();
  }
}

void ConnCore::abandon() {
  if (!closed_) {
    closed_ = true;
    std::lock_guard lock(close_mutex_);
    close_info_ = CloseInfo{CloseOrigin::Local, 0, "endpoint stopped"};
  }
  // The endpoint forgets its timer itself.
  deadline_ = kNoDeadline;
  linger_until_.reset();
  state_signal_.abandon();
  incoming_signal_.abandon();
  credit_signal_.abandon();
  for (auto& [id, s] : streams_) {
    s->readable.abandon();
    s->writable.abandon();
  }
  streams_.clear();
  incoming_bidi_.clear();
  incoming_uni_.clear();
}

TransportError ConnCore::failure() const {
  if (auto info = close_info()) return TransportError::transport(*info);
  return TransportError::transport("connection not established");
}

void ConnCore::close(std::uint64_t code, std::string_view reason) {
  Locked locked(*sync_);
  if (closed_) return;
  reason = reason.substr(0, kMaxReason);
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  // Whatever is still queued goes out before the close.
  write_streams();
  if (closed_) return;
  send_close(ccerr);
  terminate(CloseInfo{CloseOrigin::Local, code, std::string(reason)}, true);
}

void ConnCore::schedule_flush() {
  if (flush_posted_ || closed_) return;
  flush_posted_ = true;
  asio::post(endpoint_->executor(), [weak = weak_from_this()] {
    auto c = weak.lock();
    if (!c) return;
    Locked locked(*c->sync_, Wake::Dispatch);
    c->flush_posted_ = false;
    c->flush();
  });
}

void ConnCore::flush() {
  if (closed_) return;
  answer_deadline_.reset();
  consumed_unsent_ = 0;
  write_streams();
  if (!closed_) arm_timer();
}

bool ConnCore::stream_data_queued() const {
  for (auto id : send_ready_) {
    auto it = streams_.find(id);
    if (it != streams_.end() && it->second->has_unsent() && !it->second->blocked &&
        !it->second->peer_stopped)
      return true;
  }
  return false;
}

void ConnCore::send_train(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len,
                          std::size_t segment) {
  endpoint_->send(path.remote.addr, path.remote.addrlen, data, len, segment);
}

StreamIdSet::const_iterator ConnCore::next_stream_to_send() const {
  // Bidirectional streams (a link's messages) always go before unidirectional ones (Copies), so
  // that a Copy of many megabytes never holds back the input behind it; streams of one kind take
  // turns, starting after the one served last.
  auto next_of = [&](bool bidi) {
    auto first = send_ready_.end();
    for (auto it = send_ready_.begin(); it != send_ready_.end(); ++it) {
      if ((ngtcp2_is_bidi_stream(*it) != 0) != bidi) continue;
      if (*it > last_sent_stream_) return it;
      if (first == send_ready_.end()) first = it;
    }
    return first;
  };
  auto it = next_of(true);
  return it != send_ready_.end() ? it : next_of(false);
}

void ConnCore::write_streams() {
  std::uint8_t* buf = endpoint_->tx_buffer();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto ts = now_ts();
  // A train's first packet may be as large as any we send (a path MTU probe is); the others are
  // cut to its size. Ordinary packets have the size the path is known to carry.
  const std::size_t largest = std::min<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_),
                                                    UdpSocket::kMaxTrainBytes);
  const std::size_t payload =
      std::min<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), largest);
  const std::size_t max_packets = std::clamp<std::size_t>(
      ngtcp2_conn_get_send_quantum(conn_) / std::max<std::size_t>(1, payload), 1,
      kMaxPacketsPerFlush);
  std::size_t packets = 0;
  // Packets of one train lie back to back in buf, all of `segment` bytes but the last.
  std::size_t train = 0;
  std::size_t segment = 0;
  ngtcp2_path_storage train_path;
  ngtcp2_path_storage_zero(&train_path);
  auto send_out = [&] {
    if (train > 0) send_train(train_path.path, buf, train, segment);
    train = 0;
  };

  for (;;) {
    StreamCore* s = nullptr;
    if (!send_ready_.empty()) {
      auto it = next_stream_to_send();
      s = stream(*it);
      if (!s || !s->has_unsent() || s->blocked || s->peer_stopped) {
        send_ready_.erase(it);
        continue;
      }
    }
    std::array<ngtcp2_vec, 16> vec{};
    std::size_t vcnt = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t sid = -1;
    if (s) {
      sid = s->id;
      std::uint64_t start = s->tx_chunk_start;
      std::uint64_t covered_to = s->tx_sent;
      for (auto& chunk : s->tx_chunks) {
        std::uint64_t end = start + chunk.size();
        if (end > covered_to && vcnt < vec.size()) {
          std::size_t from = static_cast<std::size_t>(covered_to - start);
          vec[vcnt].base = chunk.data() + from;
          vec[vcnt].len = chunk.size() - from;
          ++vcnt;
          covered_to = end;
        }
        start = end;
      }
      if (s->fin_requested && covered_to == s->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    if (train > 0 && train + segment > UdpSocket::kMaxTrainBytes) send_out();
    const std::size_t room = train == 0 ? largest : segment;
    ngtcp2_ssize ndatalen = -1;
    auto nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf + train, room, &ndatalen,
                                            flags, sid, vec.data(), vcnt, ts);
    auto account = [&] {
      if (!s || ndatalen < 0) return;
      s->tx_sent += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_sent == s->tx_end) s->fin_sent = true;
      last_sent_stream_ = s->id;
      if (!s->has_unsent()) send_ready_.erase(s->id);
    };
    if (nwrite < 0) {
      switch (nwrite) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          s->blocked = true;
          send_ready_.erase(sid);
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          // Not reset by us: the peer sent STOP_SENDING and ngtcp2 reset the stream for it.
          if (!s->write_reset) {
            s->peer_stopped = true;
            s->writable.notify();
          }
          send_ready_.erase(sid);
          continue;
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          send_ready_.erase(sid);
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          account();
          continue;
        default:
          send_out();
          handle_liberr(static_cast<int>(nwrite));
          return;
      }
    }
    account();
    if (nwrite == 0) break;
    const auto len = static_cast<std::size_t>(nwrite);
    if (train > 0 && !ngtcp2_path_eq(&train_path.path, &ps.path)) {
      // A packet for another path (a path probe) ends the train and starts its own.
      send_train(train_path.path, buf, train, segment);
      std::memmove(buf, buf + train, len);
      train = 0;
    }
    if (train == 0) {
      segment = len;
      ngtcp2_path_copy(&train_path.path, &ps.path);
    }
    train += len;
    ++packets;
    // A shorter packet can only be a train's last; so is the one that fills it.
    if (len < segment || train / segment >= UdpSocket::kMaxTrainPackets) send_out();
    if (packets >= max_packets) {
      send_out();
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      schedule_flush();
      return;
    }
  }
  send_out();
  // Pacing only matters while stream data waits: a pacing deadline with nothing queued would
  // only pull the timer in for nothing.
  if (packets > 0 && established_ && stream_data_queued())
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

void ConnCore::arm_timer() {
  ngtcp2_tstamp target = 0;
  if (closed_) {
    if (!linger_until_) return;
    target = *linger_until_;
  } else {
    target = ngtcp2_conn_get_expiry(conn_);
    // While the application is expected to answer, ngtcp2's acknowledgement deadline waits for
    // it; a window update it owes the peer does not show in ngtcp2's expiry, so it sets the
    // deadline on its own.
    if (answer_deadline_)
      target = consumed_unsent_ > 0 ? *answer_deadline_ : std::max(target, *answer_deadline_);
  }
  set_deadline(target);
}

void ConnCore::set_deadline(ngtcp2_tstamp t) {
  if (t == deadline_) return;
  const ngtcp2_tstamp before = deadline_;
  deadline_ = t;
  endpoint_->deadline_moved(before, t);
}

void ConnCore::on_timer() {
  const auto now = now_ts();
  if (closed_) {
    if (linger_until_ && now >= *linger_until_)
      finished();
    else
      arm_timer();
    return;
  }
  const bool answer_due = answer_deadline_ && now >= *answer_deadline_;
  if (answer_deadline_ && !answer_due) {
    arm_timer();
    return;
  }
  if (ngtcp2_conn_get_expiry(conn_) <= now) {
    int rv = ngtcp2_conn_handle_expiry(conn_, now);
    if (rv != 0) {
      handle_liberr(rv);
      return;
    }
    flush();
  } else if (answer_due) {
    flush();
  } else {
    arm_timer();
  }
}

asio::awaitable<Result<void>> ConnCore::wait_established() {
  for (;;) {
    std::optional<Result<void>> done;
    {
      Locked locked(*sync_);
      if (established_)
        done = Result<void>{};
      else if (closed_)
        done = std::unexpected(failure());
    }
    if (done) co_return std::move(*done);
    auto woke = co_await state_signal_.wait([this] { return established_ || closed_; });
    if (!woke) co_return std::unexpected(cancelled());
  }
}

asio::awaitable<Result<std::shared_ptr<StreamCore>>> ConnCore::open_stream(bool bidi) {
  for (;;) {
    std::optional<Result<std::shared_ptr<StreamCore>>> done;
    {
      Locked locked(*sync_);
      if (closed_) {
        done = std::unexpected(failure());
      } else {
        std::int64_t id = -1;
        int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                      : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
        if (rv == 0)
          done = add_stream(id, true);
        else if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
          done = std::unexpected(TransportError::transport(ngtcp2_strerror(rv)));
      }
    }
    if (done) co_return std::move(*done);
    auto woke = co_await credit_signal_.wait([this, bidi] {
      return closed_ || (bidi ? ngtcp2_conn_get_streams_bidi_left(conn_)
                              : ngtcp2_conn_get_streams_uni_left(conn_)) > 0;
    });
    if (!woke) co_return std::unexpected(cancelled());
  }
}

asio::awaitable<Result<std::shared_ptr<StreamCore>>> ConnCore::accept_stream(bool bidi) {
  auto& queue = bidi ? incoming_bidi_ : incoming_uni_;
  for (;;) {
    std::optional<Result<std::shared_ptr<StreamCore>>> done;
    {
      Locked locked(*sync_);
      if (!queue.empty()) {
        done = std::move(queue.front());
        queue.pop_front();
      } else if (closed_) {
        done = std::unexpected(failure());
      }
    }
    if (done) co_return std::move(*done);
    auto woke = co_await incoming_signal_.wait([&] { return !queue.empty() || closed_; });
    if (!woke) co_return std::unexpected(cancelled());
  }
}

namespace {
TransportError write_failure(const ConnCore& c) {
  auto info = c.close_info();
  return TransportError::write(info ? info->text() : "connection not established", info);
}
TransportError read_failure(const ConnCore& c) {
  auto info = c.close_info();
  return TransportError::read(info ? info->text() : "connection not established", info);
}
TransportError stopped_by_peer(const StreamCore& s) {
  // ngtcp2 reports the peer's code only once the stream has closed on both sides.
  if (s.stop_sending_code)
    return TransportError::write(
        fmt::format("stream stopped by peer (code {})", *s.stop_sending_code));
  return TransportError::write("stream stopped by peer");
}
}  // namespace

std::optional<TransportError> ConnCore::send_side_failure(const StreamCore& s) const {
  if (closed_) return write_failure(*this);
  if (s.peer_stopped) return stopped_by_peer(s);
  if (s.fin_requested || s.write_reset) return TransportError::write("stream already finished");
  return std::nullopt;
}

std::size_t ConnCore::send_room(const StreamCore& s) const {
  if (s.buffered() >= kSendBufferLimit || s.closed) return 0;
  // The peer's limit as an offset: what ngtcp2 has sent (tx_sent) plus the credit it has left.
  std::uint64_t limit = s.tx_sent + ngtcp2_conn_get_max_stream_data_left(conn_, s.id);
  std::uint64_t credit = limit > s.tx_end ? limit - s.tx_end : 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(credit, kSendBufferLimit - s.buffered()));
}

Result<std::size_t> ConnCore::try_write_some(const std::shared_ptr<StreamCore>& s,
                                             std::span<const std::uint8_t> data) {
  Locked locked(*sync_);
  if (auto f = send_side_failure(*s)) return std::unexpected(std::move(*f));
  std::size_t room = send_room(*s);
  if (data.empty() || room == 0) return std::size_t{0};
  std::size_t n = std::min(data.size(), room);
  auto piece = data.first(n);
  // Small writes share a chunk; a chunk never grows past its reserved size, so the bytes that
  // ngtcp2 still references for retransmission never move.
  auto& chunks = s->tx_chunks;
  if (!chunks.empty() && chunks.back().capacity() - chunks.back().size() >= n) {
    chunks.back().insert(chunks.back().end(), piece.begin(), piece.end());
  } else {
    std::vector<std::uint8_t> chunk;
    chunk.reserve(std::max(n, kMinChunk));
    chunk.insert(chunk.end(), piece.begin(), piece.end());
    if (chunks.empty()) s->tx_chunk_start = s->tx_end;
    chunks.push_back(std::move(chunk));
  }
  s->tx_end += n;
  send_ready_.insert(s->id);
  flush();
  return n;
}

asio::awaitable<Result<std::size_t>> ConnCore::write_some(const std::shared_ptr<StreamCore>& s,
                                                          std::span<const std::uint8_t> data) {
  if (data.empty()) {
    Locked locked(*sync_);
    if (auto f = send_side_failure(*s)) co_return std::unexpected(std::move(*f));
    co_return std::size_t{0};
  }
  for (;;) {
    auto taken = try_write_some(s, data);
    if (!taken || *taken > 0) co_return taken;
    // Woken by acknowledgements and by the peer's window updates.
    auto woke =
        co_await s->writable.wait([&] { return send_side_failure(*s) || send_room(*s) > 0; });
    if (!woke) co_return std::unexpected(cancelled());
  }
}

Result<void> ConnCore::finish(const std::shared_ptr<StreamCore>& s) {
  Locked locked(*sync_);
  if (auto f = send_side_failure(*s)) return std::unexpected(std::move(*f));
  s->fin_requested = true;
  send_ready_.insert(s->id);
  flush();
  return {};
}

asio::awaitable<Result<void>> ConnCore::wait_acknowledged(const std::shared_ptr<StreamCore>& s) {
  auto outcome = [&]() -> std::optional<Result<void>> {
    if (s->fin_acked) return Result<void>{};
    if (closed_) return std::unexpected(write_failure(*this));
    if (s->peer_stopped) return std::unexpected(stopped_by_peer(*s));
    if (s->write_reset) return std::unexpected(TransportError::write("stream reset"));
    return std::nullopt;
  };
  for (;;) {
    std::optional<Result<void>> done;
    {
      Locked locked(*sync_);
      done = outcome();
    }
    if (done) co_return std::move(*done);
    auto woke = co_await s->writable.wait([&] { return outcome().has_value(); });
    if (!woke) co_return std::unexpected(cancelled());
  }
}

bool ConnCore::read_ready(const StreamCore& s) const {
  return s.readable_bytes() > 0 || s.direct_got > 0 || s.reset_code || s.fin_received ||
         s.read_stopped || closed_;
}

void ConnCore::consumed(StreamCore& s, std::size_t n) {
  if (closed_ || s.closed || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  consumed_unsent_ += n;
  // The window update rides along with the application's answer, unless it frees much.
  if (consumed_unsent_ >= kWindowUpdateNow)
    flush();
  else
    wait_for_answer();
}

std::size_t ConnCore::take_direct(StreamCore& s) {
  const std::size_t n = s.direct_got;
  s.direct = {};
  s.direct_got = 0;
  consumed(s, n);
  return n;
}

std::optional<Result<std::size_t>> ConnCore::try_read(StreamCore& s, std::span<std::uint8_t> buf) {
  if (s.direct_got > 0) return take_direct(s);
  s.direct = {};
  const std::size_t avail = s.readable_bytes();
  if (avail > 0 && !buf.empty()) {
    const std::size_t n = std::min(avail, buf.size());
    std::memcpy(buf.data(), s.rx.data() + s.rx_pos, n);
    s.rx_pos += n;
    if (s.rx_pos == s.rx.size()) {
      s.rx.clear();
      s.rx_pos = 0;
    } else if (s.rx_pos >= kStreamWindow) {
      // The read front is cut away only once a whole window of it has gathered, so that small
      // reads do not move the rest of the buffer each time.
      s.rx.erase(s.rx.begin(), s.rx.begin() + static_cast<std::ptrdiff_t>(s.rx_pos));
      s.rx_pos = 0;
    }
    consumed(s, n);
    return n;
  }
  if (buf.empty() && avail > 0) return std::size_t{0};
  if (s.reset_code)
    return std::unexpected(
        TransportError::read(fmt::format("stream reset by peer (code {})", *s.reset_code)));
  if (s.fin_received) return std::size_t{0};
  if (s.read_stopped) return std::unexpected(TransportError::read("stream stopped"));
  if (closed_) return std::unexpected(read_failure(*this));
  return std::nullopt;
}

asio::awaitable<Result<std::size_t>> ConnCore::read_some(const std::shared_ptr<StreamCore>& s,
                                                         std::span<std::uint8_t> buf) {
  for (;;) {
    std::optional<Result<std::size_t>> done;
    {
      Locked locked(*sync_);
      done = try_read(*s, buf);
      if (!done) {
        // The reader has handled everything it was given: what waited for its answer goes now.
        if (answer_deadline_) flush();
        s->direct = buf;
      }
    }
    if (done) co_return std::move(*done);
    // Should this frame be destroyed while parked (its loop went away), the stream must not keep
    // writing into the caller's buffer.
    struct LetGo {
      Sync& sync;
      StreamCore& s;
      bool parked = true;
      ~LetGo() {
        if (!parked) return;
        std::unique_lock<std::mutex> lock;
        if (!sync.held_here()) lock = std::unique_lock(sync.mutex);
        s.direct = {};
        s.direct_got = 0;
      }
    } let_go{*sync_, *s};
    auto woke = co_await s->readable.wait([&] { return read_ready(*s); });
    let_go.parked = false;
    if (!woke) {
      // Whatever already went into the buffer is the read's result; the buffer is let go either
      // way before the caller gets it back.
      std::size_t got = 0;
      {
        Locked locked(*sync_);
        got = take_direct(*s);
      }
      if (got > 0) co_return got;
      co_return std::unexpected(cancelled());
    }
  }
}

void ConnCore::stop_reading(const std::shared_ptr<StreamCore>& s, std::uint64_t code) {
  Locked locked(*sync_);
  if (s->read_stopped || s->fin_received || s->reset_code) return;
  s->read_stopped = true;
  s->rx.clear();
  s->rx_pos = 0;
  s->readable.notify();
  if (closed_ || s->closed) return;
  ngtcp2_conn_shutdown_stream_read(conn_, s->id, code);
  flush();
}

void ConnCore::reset_writing(const std::shared_ptr<StreamCore>& s, std::uint64_t code) {
  Locked locked(*sync_);
  if (s->write_reset || s->fin_sent) return;
  s->write_reset = true;
  send_ready_.erase(s->id);
  s->writable.notify();
  if (closed_ || s->closed) return;
  ngtcp2_conn_shutdown_stream_write(conn_, s->id, code);
  flush();
}

asio::awaitable<void> ConnCore::wait_closed() {
  for (;;) {
    bool done = false;
    {
      Locked locked(*sync_);
      done = closed_;
    }
    if (done) co_return;
    auto woke = co_await state_signal_.wait([this] { return closed_; });
    if (!woke) co_return;
  }
}

// ---------------------------------------------------------------------------------------------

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
  socket_.asio_socket().async_wait(asio::socket_base::wait_read,
                                   [self = shared_from_this()](std::error_code ec) {
                                     if (!ec) self->on_readable();
                                   });
}

void EndpointCore::on_readable() {
  std::vector<std::shared_ptr<ConnCore>> touched;  // let go of once the lock is released
  Locked locked(*sync_, Wake::Dispatch);
  reading_posted_ = false;
  if (shut_) return;
  bool more = false;
  {
    // Every connection the datagrams reached moves its deadline; the timer follows once.
    TimerBatch batch(*this);
    for (int i = 0; i < kBatchesPerWake; ++i) {
      more = socket_.receive(
          [this](const sockaddr* from, socklen_t from_len, std::span<const std::uint8_t> pkt) {
            on_datagram(from, from_len, pkt);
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
  } else {
    start_wait();
  }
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

bool EndpointCore::take_reply_credit() {
  const auto now = now_ts();
  reply_credit_ =
      std::min(kReplyBurst, reply_credit_ + static_cast<double>(now - reply_credit_at_) *
                                                kRepliesPerSecond / 1e9);
  reply_credit_at_ = now;
  if (reply_credit_ < 1) return false;
  reply_credit_ -= 1;
  return true;
}

void EndpointCore::send_version_negotiation(const ngtcp2_version_cid& vc, const sockaddr* remote,
                                            socklen_t remote_len, std::size_t pkt_len) {
  if (shut_ || pkt_len < kMinInitialDatagram || !take_reply_credit()) return;
  std::array<std::uint8_t, 128> out;
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = 0;
  random_bytes(&unused, 1);
  auto n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen,
                                                vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0)
    send(remote, remote_len, out.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void EndpointCore::answer_unknown_short(const ngtcp2_version_cid& vc, const sockaddr* remote,
                                        socklen_t remote_len, std::span<const std::uint8_t> pkt) {
  // A stateless reset looks like any short packet but ends with a token one of our peers gave us.
  const std::uint8_t* token = pkt.data() + pkt.size() - NGTCP2_STATELESS_RESET_TOKENLEN;
  for (const auto& c : live_) {
    if (c->is_reset_token(token)) {
      c->on_stateless_reset();
      return;
    }
  }
  // Otherwise its sender still uses a connection this endpoint no longer has: say so with a
  // stateless reset, always shorter than what triggered it so that two endpoints cannot loop.
  if (shut_ || vc.dcidlen != kCidLen) return;
  if (pkt.size() < 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN) return;
  if (!take_reply_credit()) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> reset{};
  reset_token(cid, reset.data());
  const std::size_t randlen =
      std::min(pkt.size() - 1 - NGTCP2_STATELESS_RESET_TOKENLEN, kResetRandMax);
  std::array<std::uint8_t, kResetRandMax> rand{};
  random_bytes(rand.data(), randlen);
  std::array<std::uint8_t, kResetRandMax + NGTCP2_STATELESS_RESET_TOKENLEN> out;
  auto n =
      ngtcp2_pkt_write_stateless_reset(out.data(), out.size(), reset.data(), rand.data(), randlen);
  if (n > 0)
    send(remote, remote_len, out.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void EndpointCore::reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const {
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(),
                                                   reset_secret_.size(), &cid) != 0) {
    // Cannot happen with a working crypto library; a random token merely disables resets for it.
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  }
}

void EndpointCore::deadline_moved(ngtcp2_tstamp before, ngtcp2_tstamp after) {
  if (after < before) {
    earliest_ = std::min(earliest_, after);
  } else {
    // The connection that held the earliest deadline may no longer: look again when settling.
    if (before <= earliest_) earliest_stale_ = true;
    if (timer_at_ && after != kNoDeadline && after > *timer_at_) {
      const ngtcp2_tstamp now = now_ts();
      const ngtcp2_tstamp left = *timer_at_ > now ? *timer_at_ - now : 0;
      if (after - *timer_at_ > std::max(kTimerQuietMove, left)) timer_quiet_ = true;
    }
  }
  settle_timer();
}

void EndpointCore::settle_timer() {
  // The pending wait is moved when the earliest deadline comes before it, and when a connection
  // went quiet (its deadline went later by more than kTimerQuietMove and than the wait had left),
  // such as an idle link's jump from an acknowledgement's deadline to its next keep-alive, which
  // a wait left where it was would wake the loop for. A link in a steady exchange moves its
  // deadline back and forth by a few milliseconds with every packet; moving the wait each time
  // would cost a system call or two per packet, so those moves leave it alone: should it fire
  // before any deadline is due, it sets itself again.
  if (timer_batch_ > 0) return;
  if (earliest_stale_) {
    earliest_ = kNoDeadline;
    for (const auto& c : live_) earliest_ = std::min(earliest_, c->deadline());
    earliest_stale_ = false;
  }
  const bool quiet = std::exchange(timer_quiet_, false);
  if (earliest_ == kNoDeadline) {
    if (timer_at_) timer_.cancel();
    timer_at_.reset();
    return;
  }
  if (timer_at_ && earliest_ >= *timer_at_ && (!quiet || earliest_ - *timer_at_ <= kTimerSlack))
    return;
  timer_at_ = earliest_;
  ++timer_counts_.set;
  timer_.expires_at(base::clock::TimePoint(
      base::clock::Duration(static_cast<base::clock::Duration::rep>(earliest_))));
  timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_timer();
  });
}

void EndpointCore::on_timer() {
  std::vector<std::shared_ptr<ConnCore>> due;  // let go of once the lock is released
  Locked locked(*sync_, Wake::Dispatch);
  timer_at_.reset();
  const ngtcp2_tstamp now = now_ts();
  for (const auto& c : live_)
    if (c->deadline() <= now) due.push_back(c);
  if (due.empty()) ++timer_counts_.fired_idle;
  // The batch's end sets the wait again, also when it fired before any deadline was due.
  TimerBatch batch(*this);
  for (auto& c : due) c->on_timer();
}

EndpointCore::TimerCounts EndpointCore::timer_counts() const {
  std::lock_guard lock(sync_->mutex);
  return timer_counts_;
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
