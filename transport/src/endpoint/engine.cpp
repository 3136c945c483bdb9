#include "endpoint/engine.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "quillmere/base/log.hpp"

namespace quillmere::quic {
namespace {

constexpr std::string_view kLogTarget = "quillmere_transport::endpoint";
constexpr std::size_t kCidLen = 18;
constexpr std::size_t kMaxDatagram = 65536;
// Datagrams read per readiness wake-up before other work gets a turn.
constexpr int kMaxReadsPerWake = 256;
constexpr std::size_t kMinChunk = 16 * 1024;
// No QUIC packet is shorter than this: a short header carries one of our 18-byte connection ids,
// and the shortest packet of any kind (a stateless reset) has 21 bytes. Shorter datagrams are
// dropped before ngtcp2 sees them (its header decoder must not be given an empty one).
constexpr std::size_t kMinDatagram = 21;

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

void random_bytes(std::uint8_t* dest, std::size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) {
    // gnutls_rnd only fails when the system's random source is broken; a connection id must
    // still never repeat, so fall back to the nonce generator rather than leaving zeros.
    gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
  }
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLen;
  random_bytes(cid.data, kCidLen);
  return cid;
}

socklen_t to_sockaddr(const SocketAddr& addr, sockaddr_storage& out) {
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

SocketAddr from_sockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<std::uint8_t, 4> o{};
    std::memcpy(o.data(), &sin->sin_addr, 4);
    return SocketAddr::v4(o, ntohs(sin->sin_port));
  }
  auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), &sin6->sin6_addr, 16);
  return SocketAddr::v6(b, ntohs(sin6->sin6_port), ntohl(sin6->sin6_flowinfo), sin6->sin6_scope_id);
}

std::string close_reason_text(const ngtcp2_connection_close_error& ccerr) {
  return std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
}

}  // namespace

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

namespace {
TransportError cancelled() { return TransportError::cancelled(); }

// Reason texts are cut so that the close always fits into one packet.
constexpr std::size_t kMaxReason = 1000;

CloseInfo failed(std::uint64_t code, std::string what) {
  return CloseInfo{CloseOrigin::Failed, code, std::move(what)};
}
}  // namespace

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
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    auto& c = self(user_data);
    c.endpoint_->add_cid(c.shared_from_this(), *cid);
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto& c = self(user_data);
    c.endpoint_->remove_cid(*cid);
    auto key = cid_key(cid->data, cid->datalen);
    std::erase(c.cids_, key);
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
    auto s = c.find_stream(stream_id);
    if (!s) return 0;
    if (!s->read_stopped) s->rx.insert(s->rx.end(), data, data + datalen);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
    s->readable.notify();
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                      std::uint64_t datalen, void* user_data, void*) {
    auto& c = self(user_data);
    if (auto s = c.find_stream(stream_id)) c.release_acked(*s, offset, datalen);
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
    return cb;
  }

  static void settings_and_params(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.max_stream_window = kStreamWindow;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = kMaxStreams;
    params.initial_max_streams_uni = kMaxStreams;
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_stream_data_uni = kStreamWindow;
    // The connection as a whole is not flow-controlled; each stream's window limits it.
    params.initial_max_data = (std::uint64_t{1} << 62) - 1;
    params.max_idle_timeout =
        static_cast<ngtcp2_duration>(std::chrono::nanoseconds(kIdleTimeout).count());
  }
};

// ---------------------------------------------------------------------------------------------

ConnCore::ConnCore(std::shared_ptr<EndpointCore> endpoint, bool server)
    : endpoint_(std::move(endpoint)),
      server_(server),
      strand_(endpoint_->strand()),
      timer_(strand_),
      state_signal_(strand_),
      incoming_signal_(strand_),
      credit_signal_(strand_) {}

ConnCore::~ConnCore() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

Result<void> ConnCore::init_client(const sockaddr* remote, socklen_t remote_len,
                                   const std::string& server_name) {
  std::memcpy(&remote_, remote, remote_len);
  remote_len_ = remote_len;
  remote_addr_ = from_sockaddr(remote);
  const sockaddr* local = endpoint_->local_sockaddr(local_len_);
  std::memcpy(&local_, local, local_len_);

  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), local_len_},
                   {reinterpret_cast<sockaddr*>(&remote_), remote_len_},
                   nullptr};
  auto cb = Callbacks::table(false);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Callbacks::settings_and_params(settings, params);
  ngtcp2_cid dcid = random_cid();
  ngtcp2_cid scid = random_cid();
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return std::unexpected(TransportError::connect(ngtcp2_strerror(rv)));
  auto session = endpoint_->tls().new_client_session(server_name);
  if (!session) return std::unexpected(TransportError::connect(session.error()));
  session_ = *session;
  conn_ref_ = {Callbacks::get_conn, this};
  gnutls_session_set_ptr(session_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(kKeepAlive).count()));
  endpoint_->add_cid(shared_from_this(), scid);
  return {};
}

Result<void> ConnCore::init_server(const ngtcp2_pkt_hd& hd, const sockaddr* remote,
                                   socklen_t remote_len) {
  std::memcpy(&remote_, remote, remote_len);
  remote_len_ = remote_len;
  remote_addr_ = from_sockaddr(remote);
  const sockaddr* local = endpoint_->local_sockaddr(local_len_);
  std::memcpy(&local_, local, local_len_);

  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), local_len_},
                   {reinterpret_cast<sockaddr*>(&remote_), remote_len_},
                   nullptr};
  auto cb = Callbacks::table(true);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Callbacks::settings_and_params(settings, params);
  params.original_dcid = hd.dcid;
  ngtcp2_cid scid = random_cid();
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return std::unexpected(TransportError::transport(ngtcp2_strerror(rv)));
  auto session = endpoint_->tls().new_server_session();
  if (!session) return std::unexpected(TransportError::tls(session.error()));
  session_ = *session;
  conn_ref_ = {Callbacks::get_conn, this};
  gnutls_session_set_ptr(session_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(kKeepAlive).count()));
  // Retransmitted Initials still carry the client's first destination id.
  endpoint_->add_cid(shared_from_this(), hd.dcid);
  endpoint_->add_cid(shared_from_this(), scid);
  return {};
}

std::shared_ptr<StreamCore> ConnCore::find_stream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<StreamCore> ConnCore::add_stream(std::int64_t id, bool local) {
  auto s = std::make_shared<StreamCore>(strand_, id, local);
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
  if (closed_) return;
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), local_len_},
                   {const_cast<sockaddr*>(remote), remote_len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, pkt.data(), pkt.size(), now_ts());
  if (rv != 0) handle_liberr(rv);
}

void ConnCore::handle_liberr(int rv) {
  if (closed_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error peer;
      ngtcp2_conn_get_connection_close_error(conn_, &peer);
      if (peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        terminate(CloseInfo{CloseOrigin::Peer, peer.error_code, close_reason_text(peer)});
      } else if (peer.error_code >= 0x100 && peer.error_code <= 0x1ff) {
        const char* name =
            gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(peer.error_code - 0x100));
        terminate(failed(peer.error_code, fmt::format("peer aborted the handshake: TLS alert {}",
                                                      name ? name : "unknown")));
      } else {
        auto reason = close_reason_text(peer);
        terminate(
            failed(peer.error_code, fmt::format("aborted by peer: error {:#x}{}{}", peer.error_code,
                                                reason.empty() ? "" : ": ", reason)));
      }
      return;
    }
    case NGTCP2_ERR_CLOSING:
      return;
    case NGTCP2_ERR_DROP_CONN:
      terminate(failed(0, "connection dropped"));
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      terminate(CloseInfo{CloseOrigin::TimedOut, 0, ""});
      return;
    case NGTCP2_ERR_CRYPTO: {
      auto alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      send_close(ccerr);
      const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
      terminate(failed(ccerr.error_code,
                       fmt::format("TLS handshake failed: {}", name ? name : "unknown alert")));
      return;
    }
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      send_close(ccerr);
      terminate(failed(ccerr.error_code, ngtcp2_strerror(rv)));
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
  if (n > 0)
    endpoint_->send_packet(ps.path.remote.addr, ps.path.remote.addrlen, buf.data(),
                           static_cast<std::size_t>(n));
}

void ConnCore::terminate(CloseInfo info) {
  if (closed_) return;
  closed_ = true;
  log::debug(kLogTarget, "connection ended",
             {log::field("remote", remote_addr_.to_string()), log::field("why", info.text())});
  {
    std::lock_guard lock(close_mutex_);
    close_info_ = std::move(info);
  }
  timer_.cancel();
  send_ready_.clear();
  state_signal_.notify();
  incoming_signal_.notify();
  credit_signal_.notify();
  for (auto& [id, s] : streams_) {
    s->readable.notify();
    s->writable.notify();
  }
  endpoint_->connection_finished(*this);
}

TransportError ConnCore::failure() const {
  if (auto info = close_info()) return TransportError::transport(*info);
  return TransportError::transport("connection not established");
}

void ConnCore::close(std::uint64_t code, std::string_view reason) {
  if (closed_) return;
  reason = reason.substr(0, kMaxReason);
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  // Whatever is still queued goes out before the close.
  write_streams();
  if (closed_) return;
  send_close(ccerr);
  terminate(CloseInfo{CloseOrigin::Local, code, std::string(reason)});
}

void ConnCore::schedule_flush() {
  if (flush_posted_ || closed_) return;
  flush_posted_ = true;
  asio::post(strand_, [weak = weak_from_this()] {
    if (auto c = weak.lock()) {
      c->flush_posted_ = false;
      c->flush();
    }
  });
}

void ConnCore::flush() {
  if (closed_) return;
  write_streams();
  if (!closed_) arm_timer();
}

void ConnCore::write_streams() {
  thread_local std::vector<std::uint8_t> buf(kMaxDatagram);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto ts = now_ts();
  const std::size_t payload =
      std::min<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), kMaxDatagram);
  const std::size_t max_packets =
      std::max<std::size_t>(1, std::min<std::size_t>(64, ngtcp2_conn_get_send_quantum(conn_) /
                                                             std::max<std::size_t>(1, payload)));
  std::size_t packets = 0;

  for (;;) {
    std::shared_ptr<StreamCore> s;
    if (!send_ready_.empty()) {
      auto it = send_ready_.upper_bound(last_sent_stream_);
      if (it == send_ready_.end()) it = send_ready_.begin();
      s = find_stream(*it);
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
    ngtcp2_ssize ndatalen = -1;
    auto nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), payload, &ndatalen,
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
          handle_liberr(static_cast<int>(nwrite));
          return;
      }
    }
    account();
    if (nwrite == 0) {
      update_pacing(packets, ts);
      return;
    }
    endpoint_->send_packet(ps.path.remote.addr, ps.path.remote.addrlen, buf.data(),
                           static_cast<std::size_t>(nwrite));
    if (++packets >= max_packets) {
      update_pacing(packets, ts);
      schedule_flush();
      return;
    }
  }
}

void ConnCore::update_pacing(std::size_t packets, ngtcp2_tstamp ts) {
  // Pacing starts once the handshake has measured the path: paced on the initial RTT guess of a
  // third of a second, the dialer's second flight would wait tens of milliseconds on loopback.
  if (packets > 0 && established_) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

void ConnCore::arm_timer() {
  // The pending wait is only moved when ngtcp2 wants to run earlier than it was set for; a wait
  // that fires before the current expiry simply sets itself again. This keeps timer updates off
  // the common path, where every packet sent pushes the loss and idle timers a little later.
  auto expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) return;
  if (armed_for_ && *armed_for_ <= expiry) return;
  armed_for_ = expiry;
  timer_.expires_at(std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(static_cast<std::int64_t>(expiry))));
  timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) {
      c->armed_for_.reset();
      c->on_timer();
    }
  });
}

void ConnCore::on_timer() {
  if (closed_) return;
  auto now = now_ts();
  if (ngtcp2_conn_get_expiry(conn_) > now) {
    arm_timer();
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv != 0) {
    handle_liberr(rv);
    return;
  }
  flush();
}

asio::awaitable<Result<void>> ConnCore::wait_established() {
  for (;;) {
    if (established_) co_return Result<void>{};
    if (closed_) co_return std::unexpected(failure());
    bool woke = co_await state_signal_.wait();
    if (!woke) co_return std::unexpected(cancelled());
  }
}

asio::awaitable<Result<std::shared_ptr<StreamCore>>> ConnCore::open_stream(bool bidi) {
  for (;;) {
    if (closed_) co_return std::unexpected(failure());
    std::int64_t id = -1;
    int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                  : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv == 0) co_return add_stream(id, true);
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      co_return std::unexpected(TransportError::transport(ngtcp2_strerror(rv)));
    bool woke = co_await credit_signal_.wait();
    if (!woke) co_return std::unexpected(cancelled());
  }
}

asio::awaitable<Result<std::shared_ptr<StreamCore>>> ConnCore::accept_stream(bool bidi) {
  auto& queue = bidi ? incoming_bidi_ : incoming_uni_;
  for (;;) {
    if (!queue.empty()) {
      auto s = std::move(queue.front());
      queue.pop_front();
      co_return s;
    }
    if (closed_) co_return std::unexpected(failure());
    bool woke = co_await incoming_signal_.wait();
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

std::optional<TransportError> send_side_failure(const ConnCore& c, const StreamCore& s) {
  if (c.is_closed()) return write_failure(c);
  if (s.peer_stopped) return stopped_by_peer(s);
  if (s.fin_requested || s.write_reset) return TransportError::write("stream already finished");
  return std::nullopt;
}
}  // namespace

std::size_t ConnCore::send_room(const StreamCore& s) const {
  if (s.buffered() >= kSendBufferLimit || s.closed) return 0;
  // The peer's limit as an offset: what ngtcp2 has sent (tx_sent) plus the credit it has left.
  std::uint64_t limit = s.tx_sent + ngtcp2_conn_get_max_stream_data_left(conn_, s.id);
  std::uint64_t credit = limit > s.tx_end ? limit - s.tx_end : 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(credit, kSendBufferLimit - s.buffered()));
}

asio::awaitable<Result<std::size_t>> ConnCore::write_some(const std::shared_ptr<StreamCore>& s,
                                                          std::span<const std::uint8_t> data) {
  std::size_t room = 0;
  for (;;) {
    if (auto f = send_side_failure(*this, *s)) co_return std::unexpected(std::move(*f));
    if (data.empty()) co_return std::size_t{0};
    room = send_room(*s);
    if (room > 0) break;
    // Woken by acknowledgements and by the peer's window updates.
    bool woke = co_await s->writable.wait();
    if (!woke) co_return std::unexpected(cancelled());
  }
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
  co_return n;
}

Result<void> ConnCore::finish(const std::shared_ptr<StreamCore>& s) {
  if (auto f = send_side_failure(*this, *s)) return std::unexpected(std::move(*f));
  s->fin_requested = true;
  send_ready_.insert(s->id);
  flush();
  return {};
}

asio::awaitable<Result<void>> ConnCore::wait_acknowledged(const std::shared_ptr<StreamCore>& s) {
  for (;;) {
    if (s->fin_acked) co_return Result<void>{};
    if (closed_) co_return std::unexpected(write_failure(*this));
    if (s->peer_stopped) co_return std::unexpected(stopped_by_peer(*s));
    if (s->write_reset) co_return std::unexpected(TransportError::write("stream reset"));
    bool woke = co_await s->writable.wait();
    if (!woke) co_return std::unexpected(cancelled());
  }
}

asio::awaitable<Result<std::size_t>> ConnCore::read_some(const std::shared_ptr<StreamCore>& s,
                                                         std::span<std::uint8_t> buf) {
  for (;;) {
    std::size_t avail = s->rx.size() - s->rx_pos;
    if (avail > 0 && !buf.empty()) {
      std::size_t n = std::min(avail, buf.size());
      std::memcpy(buf.data(), s->rx.data() + s->rx_pos, n);
      s->rx_pos += n;
      if (s->rx_pos == s->rx.size()) {
        s->rx.clear();
        s->rx_pos = 0;
      } else if (s->rx_pos >= kStreamWindow) {
        s->rx.erase(s->rx.begin(), s->rx.begin() + static_cast<std::ptrdiff_t>(s->rx_pos));
        s->rx_pos = 0;
      }
      if (!closed_ && !s->closed) {
        ngtcp2_conn_extend_max_stream_offset(conn_, s->id, n);
        schedule_flush();
      }
      co_return n;
    }
    if (buf.empty() && avail > 0) co_return std::size_t{0};
    if (s->reset_code)
      co_return std::unexpected(
          TransportError::read(fmt::format("stream reset by peer (code {})", *s->reset_code)));
    if (s->fin_received) co_return std::size_t{0};
    if (s->read_stopped) co_return std::unexpected(TransportError::read("stream stopped"));
    if (closed_) co_return std::unexpected(read_failure(*this));
    bool woke = co_await s->readable.wait();
    if (!woke) co_return std::unexpected(cancelled());
  }
}

void ConnCore::stop_reading(const std::shared_ptr<StreamCore>& s, std::uint64_t code) {
  if (s->read_stopped || s->fin_received || s->reset_code) return;
  s->read_stopped = true;
  s->rx.clear();
  s->rx_pos = 0;
  s->readable.notify();
  if (closed_ || s->closed) return;
  ngtcp2_conn_shutdown_stream_read(conn_, s->id, code);
  schedule_flush();
}

void ConnCore::reset_writing(const std::shared_ptr<StreamCore>& s, std::uint64_t code) {
  if (s->write_reset || s->fin_sent) return;
  s->write_reset = true;
  send_ready_.erase(s->id);
  s->writable.notify();
  if (closed_ || s->closed) return;
  ngtcp2_conn_shutdown_stream_write(conn_, s->id, code);
  schedule_flush();
}

asio::awaitable<void> ConnCore::wait_closed() {
  while (!closed_) {
    bool woke = co_await state_signal_.wait();
    if (!woke) co_return;
  }
}

// ---------------------------------------------------------------------------------------------

EndpointCore::EndpointCore(asio::any_io_executor ex, std::shared_ptr<TlsSetup> tls)
    : strand_(asio::make_strand(ex)),
      socket_(strand_),
      tls_(std::move(tls)),
      accept_signal_(strand_),
      idle_signal_(strand_),
      rx_buf_(kMaxDatagram) {}

EndpointCore::~EndpointCore() = default;

Result<std::shared_ptr<EndpointCore>> EndpointCore::bind(asio::any_io_executor ex,
                                                         const Credentials& creds,
                                                         const SocketAddr& addr) {
  auto tls = TlsSetup::create(creds);
  if (!tls) return std::unexpected(TransportError::tls(tls.error()));
  std::shared_ptr<EndpointCore> ep(new EndpointCore(ex, std::move(*tls)));

  sockaddr_storage ss;
  socklen_t len = to_sockaddr(addr, ss);
  asio::ip::udp::endpoint want;
  std::memcpy(want.data(), &ss, len);
  want.resize(len);
  std::error_code ec;
  ep->socket_.open(want.protocol(), ec);
  if (!ec) ep->socket_.bind(want, ec);
  if (!ec) ep->socket_.non_blocking(true, ec);
  if (ec) return std::unexpected(TransportError::endpoint(ec.message()));
  // Larger socket buffers absorb the bursts of a large transfer; the kernel caps them.
  std::error_code ignored;
  ep->socket_.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ignored);
  ep->socket_.set_option(asio::socket_base::send_buffer_size(4 * 1024 * 1024), ignored);

  auto local = ep->socket_.local_endpoint(ec);
  if (ec) return std::unexpected(TransportError::tls(ec.message()));
  ep->local_len_ = static_cast<socklen_t>(local.size());
  std::memcpy(&ep->local_, local.data(), local.size());
  ep->local_addr_ = from_sockaddr(reinterpret_cast<const sockaddr*>(&ep->local_));
  log::info(kLogTarget, "Node endpoint bound", {log::field("listen", ep->local_addr_.to_string())});
  asio::dispatch(ep->strand_, [ep] { ep->start_read(); });
  return ep;
}

void EndpointCore::start_read() {
  if (shut_) return;
  socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](std::error_code ec) {
    if (ec || self->shut_) return;
    self->drain_socket();
    self->start_read();
  });
}

void EndpointCore::drain_socket() {
  std::vector<std::shared_ptr<ConnCore>> touched;
  for (int i = 0; i < kMaxReadsPerWake; ++i) {
    sockaddr_storage from;
    socklen_t from_len = sizeof from;
    auto n = ::recvfrom(socket_.native_handle(), rx_buf_.data(), rx_buf_.size(), 0,
                        reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN, or an ICMP error reported on the socket: nothing more to read now
    }
    auto pkt = std::span<const std::uint8_t>(rx_buf_.data(), static_cast<std::size_t>(n));
    if (pkt.size() < kMinDatagram) continue;
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCidLen) != 0) continue;
    std::shared_ptr<ConnCore> conn;
    if (auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
      conn = it->second;
    } else {
      if (shut_) continue;
      ngtcp2_pkt_hd hd;
      if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) continue;
      conn = std::make_shared<ConnCore>(shared_from_this(), true);
      if (!conn->init_server(hd, reinterpret_cast<sockaddr*>(&from), from_len)) {
        for (auto& key : conn->cids_) by_cid_.erase(key);
        continue;
      }
      live_.insert(conn);
    }
    conn->on_datagram(reinterpret_cast<sockaddr*>(&from), from_len, pkt);
    if (std::find(touched.begin(), touched.end(), conn) == touched.end()) touched.push_back(conn);
  }
  for (auto& c : touched) c->flush();
}

void EndpointCore::send_packet(const sockaddr* remote, socklen_t remote_len,
                               const std::uint8_t* data, std::size_t len) {
  for (;;) {
    auto n = ::sendto(socket_.native_handle(), data, len, 0, remote, remote_len);
    if (n >= 0 || errno != EINTR) break;
  }
  // A full socket buffer drops the datagram; QUIC's loss recovery sends it again.
}

void EndpointCore::add_cid(const std::shared_ptr<ConnCore>& conn, const ngtcp2_cid& cid) {
  auto key = cid_key(cid.data, cid.datalen);
  by_cid_[key] = conn;
  conn->cids_.push_back(std::move(key));
}

void EndpointCore::remove_cid(const ngtcp2_cid& cid) {
  by_cid_.erase(cid_key(cid.data, cid.datalen));
}

void EndpointCore::connection_established(const std::shared_ptr<ConnCore>& conn) {
  if (shut_) return;
  accepted_.push_back(conn);
  accept_signal_.notify();
}

void EndpointCore::connection_finished(ConnCore& conn) {
  // Release the references later on the strand: the connection is usually in the middle of one
  // of its own member functions right now.
  std::vector<std::shared_ptr<ConnCore>> hold;
  for (auto& key : conn.cids_) {
    auto it = by_cid_.find(key);
    if (it != by_cid_.end() && it->second.get() == &conn) {
      hold.push_back(std::move(it->second));
      by_cid_.erase(it);
    }
  }
  conn.cids_.clear();
  for (auto it = live_.begin(); it != live_.end(); ++it) {
    if (it->get() == &conn) {
      hold.push_back(*it);
      live_.erase(it);
      break;
    }
  }
  if (!hold.empty()) asio::post(strand_, [hold = std::move(hold)] {});
  if (live_.empty()) idle_signal_.notify();
}

asio::awaitable<Result<std::shared_ptr<ConnCore>>> EndpointCore::connect(
    SocketAddr remote, const std::string& server_name) {
  if (shut_) co_return std::unexpected(TransportError::connect("endpoint stopping"));
  if (remote.port() == 0 || remote.family() != local_addr_.family())
    co_return std::unexpected(TransportError::connect("invalid remote address"));
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(remote, ss);
  auto conn = std::make_shared<ConnCore>(shared_from_this(), false);
  if (auto r = conn->init_client(reinterpret_cast<sockaddr*>(&ss), len, server_name); !r) {
    for (auto& key : conn->cids_) by_cid_.erase(key);
    co_return std::unexpected(r.error());
  }
  live_.insert(conn);
  conn->flush();
  auto r = co_await conn->wait_established();
  if (!r) {
    conn->close(0, "");
    co_return std::unexpected(r.error());
  }
  co_return conn;
}

asio::awaitable<std::shared_ptr<ConnCore>> EndpointCore::accept() {
  for (;;) {
    if (!accepted_.empty()) {
      auto c = std::move(accepted_.front());
      accepted_.pop_front();
      co_return c;
    }
    if (shut_) co_return nullptr;
    bool woke = co_await accept_signal_.wait();
    if (!woke) co_return nullptr;
  }
}

void EndpointCore::close_all(std::uint64_t code, std::string_view reason) {
  auto conns = std::vector<std::shared_ptr<ConnCore>>(live_.begin(), live_.end());
  for (auto& c : conns) c->close(code, reason);
}

asio::awaitable<void> EndpointCore::wait_idle() {
  while (!live_.empty()) {
    bool woke = co_await idle_signal_.wait();
    if (!woke) co_return;
  }
}

void EndpointCore::shutdown(std::uint64_t code, std::string_view reason) {
  if (shut_) return;
  shut_ = true;
  close_all(code, reason);
  accepted_.clear();
  std::error_code ignored;
  socket_.close(ignored);
  accept_signal_.notify();
  idle_signal_.notify();
}

}  // namespace quillmere::quic
