// Starting a connection: ngtcp2's callbacks and settings, the client's and the server's first
// steps, and the wait for the handshake.
#include <cstring>

#include "endpoint/engine_support.hpp"

namespace quillmere::transport::quic {

namespace {

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLen;
  random_bytes(cid.data, kCidLen);
  return cid;
}

}  // namespace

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
    // A link's one-way message is a few dozen bytes; data that fills most of a packet is a bulk
    // transfer, whose sender's window waits for the acknowledgement, even when its packets come
    // one per read (a slow sender, or a socket without batched reads).
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) || !ngtcp2_is_bidi_stream(stream_id) ||
        datalen >= kBulkStreamData)
      c.ack_now_ = true;
    if (s->readable.has_waiters()) {
      c.reader_woken_ = true;
      if (ngtcp2_is_bidi_stream(stream_id)) c.endpoint_->message_for_reader();
    }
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
    c.ack_now_ = true;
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
    c.ack_now_ = true;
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

}  // namespace quillmere::transport::quic
