// How a connection ends: errors of ngtcp2, the peer's close, stateless resets, our own close,
// and the closing period after it.
#include <fmt/format.h>
#include <gnutls/crypto.h>

#include <quillmere/base/log.hpp>

#include "endpoint/engine_support.hpp"

namespace quillmere::transport::quic {

namespace {

std::string close_reason_text(const ngtcp2_connection_close_error& ccerr) {
  return std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
}

// Reason texts are cut so that the close always fits into one packet.
constexpr std::size_t kMaxReason = 1000;

CloseInfo failed(std::uint64_t code, std::string what) {
  return CloseInfo{CloseOrigin::Failed, code, std::move(what)};
}

}  // namespace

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

}  // namespace quillmere::transport::quic
