#pragma once
// The QUIC engine: ngtcp2 connections driven from one asio UDP socket per endpoint.
//
// Every piece of engine state (the socket, the connection-id map, each ngtcp2_conn, each stream
// buffer) is touched only on the endpoint's strand. Public operations are coroutines that the
// adapter runs on that strand (co_spawn onto the strand), so callers on any thread of the pool
// may use endpoints, connections and streams at once.
//
// The loop: the socket is drained non-blocking on each readiness wake-up; each datagram goes to
// the connection its destination connection id names (one map for accepted and dialed
// connections, kept current from ngtcp2's connection-id callbacks); after each read, timer expiry
// or application write the connection runs one write loop and re-arms its single timer at
// ngtcp2's expiry. ngtcp2 callbacks only record state and wake waiters; nothing calls back into
// ngtcp2 from inside them. Stream data stays in our buffers until the peer acknowledges it.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "endpoint/tls_setup.hpp"
#include "quillmere/base/socket_addr.hpp"
#include "quillmere/transport/transport.hpp"

namespace quillmere::quic {

using Strand = asio::strand<asio::any_io_executor>;

using transport::CloseInfo;
using transport::CloseOrigin;
using transport::Result;
using transport::TransportError;

// Nanoseconds on the steady clock: the one time source of every ngtcp2 call and timer here.
ngtcp2_tstamp now_ts();

// Transport settings shared by both sides.
inline constexpr std::chrono::milliseconds kIdleTimeout{2000};
inline constexpr std::chrono::milliseconds kKeepAlive{500};
inline constexpr std::uint64_t kStreamWindow = 1'250'000;
inline constexpr std::uint64_t kMaxStreams = 100;
// Bytes a writer may leave buffered (sent or not, unacknowledged) before it waits. A write also
// waits while the peer's stream window has no room: the peer acknowledges bytes it has not read
// yet, so this limit alone would let a peer that stops reading make us take a window's worth
// more than it can ever accept.
inline constexpr std::size_t kSendBufferLimit = kStreamWindow;

// Wakes every coroutine waiting on it; waiters re-check their condition after each wake-up.
// Used on the strand only. It keeps a plain list of waiting handlers rather than a timer, so a
// wait and a wake-up cost no timer-queue or timerfd work.
class Signal {
 public:
  explicit Signal(const Strand& strand) : strand_(strand) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Completes with true when notified, with false when the waiting coroutine is cancelled.
  asio::awaitable<bool> wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [this](auto handler) { start(std::move(handler)); }, asio::use_awaitable);
  }

  void notify() {
    auto waiting = std::move(waiters_);
    waiters_.clear();
    for (auto& w : waiting) w->complete(true);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(bool ok) = 0;
    bool done = false;
  };

  template <class Handler>
  struct HandlerWaiter final : Waiter {
    HandlerWaiter(Handler h, const Strand& s) : handler(std::move(h)), strand(s) {}
    void complete(bool ok) override {
      if (done) return;
      done = true;
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      auto ex = asio::get_associated_executor(handler, strand);
      // Posted, never run inline: notify() is called from inside ngtcp2 callbacks.
      asio::post(ex, [h = std::move(handler), ok]() mutable { std::move(h)(ok); });
    }
    Handler handler;
    Strand strand;
  };

  template <class Handler>
  void start(Handler handler) {
    std::erase_if(waiters_, [](const std::shared_ptr<Waiter>& w) { return w->done; });
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_shared<HandlerWaiter<Handler>>(std::move(handler), strand_);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Waiter>(w), strand = strand_](asio::cancellation_type) {
        asio::post(strand, [weak] {
          if (auto w = weak.lock()) w->complete(false);
        });
      });
    }
    waiters_.push_back(std::move(w));
  }

  Strand strand_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

class ConnCore;
class EndpointCore;

class StreamCore {
 public:
  StreamCore(const Strand& strand, std::int64_t id, bool local)
      : id(id), local(local), readable(strand), writable(strand) {}
  const std::int64_t id;
  const bool local;

  // Receiving side.
  std::vector<std::uint8_t> rx;  // bytes received and not yet read, from rx_pos on
  std::size_t rx_pos = 0;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;  // the peer reset its sending side
  bool read_stopped = false;                // we sent STOP_SENDING
  Signal readable;

  // Sending side: chunks from the first unacknowledged byte on.
  std::deque<std::vector<std::uint8_t>> tx_chunks;
  std::uint64_t tx_chunk_start = 0;  // stream offset of tx_chunks.front()[0]
  std::uint64_t tx_base = 0;         // stream offset of the first unacknowledged byte
  std::uint64_t tx_sent = 0;         // stream offset up to which data was handed to ngtcp2
  std::uint64_t tx_end = 0;          // stream offset after the last buffered byte
  bool fin_requested = false;
  bool fin_sent = false;
  bool blocked = false;                            // flow control: wait for extend_max_stream_data
  bool peer_stopped = false;                       // the peer asked us to stop (STOP_SENDING)
  std::optional<std::uint64_t> stop_sending_code;  // its code, once ngtcp2 reports it
  bool write_reset = false;                        // we reset our sending side
  bool fin_acked = false;  // the peer acknowledged everything including the end
  bool closed = false;     // ngtcp2 closed the stream (both sides done)
  Signal writable;

  // Whether this side of the stream sends: every bidirectional stream, and our own uni streams.
  bool local_send() const { return ngtcp2_is_bidi_stream(id) || local; }
  std::size_t buffered() const { return static_cast<std::size_t>(tx_end - tx_base); }
  bool has_unsent() const { return tx_sent < tx_end || (fin_requested && !fin_sent); }
};

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  ConnCore(std::shared_ptr<EndpointCore> endpoint, bool server);
  ~ConnCore();
  ConnCore(const ConnCore&) = delete;
  ConnCore& operator=(const ConnCore&) = delete;

  // Application operations (on the strand).
  asio::awaitable<Result<void>> wait_established();
  asio::awaitable<Result<std::shared_ptr<StreamCore>>> open_stream(bool bidi);
  asio::awaitable<Result<std::shared_ptr<StreamCore>>> accept_stream(bool bidi);
  // Takes at least one byte (waiting for send-buffer room and stream credit from the peer) and
  // returns how many it took.
  asio::awaitable<Result<std::size_t>> write_some(const std::shared_ptr<StreamCore>& s,
                                                  std::span<const std::uint8_t> data);
  Result<void> finish(const std::shared_ptr<StreamCore>& s);
  asio::awaitable<Result<void>> wait_acknowledged(const std::shared_ptr<StreamCore>& s);
  // Reads up to buf.size() bytes; 0 with no error means the stream ended.
  asio::awaitable<Result<std::size_t>> read_some(const std::shared_ptr<StreamCore>& s,
                                                 std::span<std::uint8_t> buf);
  void stop_reading(const std::shared_ptr<StreamCore>& s, std::uint64_t code);
  void reset_writing(const std::shared_ptr<StreamCore>& s, std::uint64_t code);
  void close(std::uint64_t code, std::string_view reason);
  asio::awaitable<void> wait_closed();

  bool is_closed() const { return closed_; }
  // Safe from any thread.
  std::optional<CloseInfo> close_info() const {
    std::lock_guard lock(close_mutex_);
    return close_info_;
  }
  // The failure that opening or accepting a stream reports once the connection is gone.
  TransportError failure() const;
  const std::vector<std::vector<std::uint8_t>>& peer_chain() const { return peer_chain_; }
  SocketAddr remote_address() const { return remote_addr_; }
  bool is_server() const { return server_; }
  const Strand& strand_executor() const { return strand_; }

  // Engine internals.
  Result<void> init_client(const sockaddr* remote, socklen_t remote_len,
                           const std::string& server_name);
  Result<void> init_server(const ngtcp2_pkt_hd& hd, const sockaddr* remote, socklen_t remote_len);
  void on_datagram(const sockaddr* remote, socklen_t remote_len, std::span<const std::uint8_t> pkt);
  void flush();

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::vector<std::string> cids_;  // keys this connection holds in the endpoint's map

 private:
  friend struct Callbacks;
  void on_timer();
  void arm_timer();
  void handle_liberr(int rv);
  void send_close(const ngtcp2_connection_close_error& ccerr);
  void terminate(CloseInfo info);
  std::shared_ptr<StreamCore> find_stream(std::int64_t id);
  std::shared_ptr<StreamCore> add_stream(std::int64_t id, bool local);
  void release_acked(StreamCore& s, std::uint64_t offset, std::uint64_t len);
  // Bytes a write may take now: within both our send buffer and the peer's stream window.
  std::size_t send_room(const StreamCore& s) const;
  void write_streams();
  void update_pacing(std::size_t packets, ngtcp2_tstamp ts);
  void schedule_flush();

  std::shared_ptr<EndpointCore> endpoint_;
  const bool server_;
  Strand strand_;
  asio::steady_timer timer_;
  std::optional<ngtcp2_tstamp> armed_for_;  // deadline of the pending timer wait
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  sockaddr_storage remote_{};
  socklen_t remote_len_ = 0;
  SocketAddr remote_addr_;

  bool established_ = false;
  bool closed_ = false;
  bool flush_posted_ = false;
  mutable std::mutex close_mutex_;
  std::optional<CloseInfo> close_info_;
  std::vector<std::vector<std::uint8_t>> peer_chain_;
  std::map<std::int64_t, std::shared_ptr<StreamCore>> streams_;
  std::deque<std::shared_ptr<StreamCore>> incoming_bidi_, incoming_uni_;
  std::set<std::int64_t> send_ready_;
  std::int64_t last_sent_stream_ = -1;
  Signal state_signal_;     // handshake finished, connection closed
  Signal incoming_signal_;  // a peer opened a stream
  Signal credit_signal_;    // the peer allowed more streams
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  // Binds the UDP socket and starts the read loop.
  static Result<std::shared_ptr<EndpointCore>> bind(asio::any_io_executor ex,
                                                    const Credentials& creds,
                                                    const SocketAddr& addr);
  ~EndpointCore();

  SocketAddr local_address() const { return local_addr_; }
  const Strand& strand() const { return strand_; }
  const TlsSetup& tls() const { return *tls_; }

  asio::awaitable<Result<std::shared_ptr<ConnCore>>> connect(SocketAddr remote,
                                                             const std::string& server_name);
  // nullptr once the endpoint is closed.
  asio::awaitable<std::shared_ptr<ConnCore>> accept();
  void close_all(std::uint64_t code, std::string_view reason);
  asio::awaitable<void> wait_idle();
  // Stops accepting and dialing, closes every connection with `code` and `reason`, then the socket.
  void shutdown(std::uint64_t code, std::string_view reason);

  // Engine internals.
  void send_packet(const sockaddr* remote, socklen_t remote_len, const std::uint8_t* data,
                   std::size_t len);
  void add_cid(const std::shared_ptr<ConnCore>& conn, const ngtcp2_cid& cid);
  void remove_cid(const ngtcp2_cid& cid);
  void connection_finished(ConnCore& conn);
  void connection_established(const std::shared_ptr<ConnCore>& conn);
  const sockaddr* local_sockaddr(socklen_t& len) const {
    len = local_len_;
    return reinterpret_cast<const sockaddr*>(&local_);
  }

 private:
  EndpointCore(asio::any_io_executor ex, std::shared_ptr<TlsSetup> tls);
  void start_read();
  void drain_socket();
  void on_datagram(const sockaddr* remote, socklen_t remote_len, std::span<const std::uint8_t> pkt);

  Strand strand_;
  asio::ip::udp::socket socket_;
  std::shared_ptr<TlsSetup> tls_;
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  SocketAddr local_addr_;
  bool shut_ = false;
  std::unordered_map<std::string, std::shared_ptr<ConnCore>> by_cid_;
  std::set<std::shared_ptr<ConnCore>> live_;
  std::deque<std::shared_ptr<ConnCore>> accepted_;
  Signal accept_signal_;
  Signal idle_signal_;
  std::vector<std::uint8_t> rx_buf_;
};

}  // namespace quillmere::quic
