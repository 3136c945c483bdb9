#pragma once
// The QUIC engine: ngtcp2 connections driven from one UDP socket per endpoint.
//
// Every piece of engine state is guarded by the endpoint's lock (wait.hpp). Operations run on the
// caller's thread and complete at once when they can; the socket's readiness, each connection's
// timer and the endpoint's own continuations run as plain handlers on the io_context, taking the
// same lock.
//
// The loop: on each readiness wake-up the socket is read in batches (a batch that came back full
// is followed by another, up to a budget per wake-up); each datagram goes to the connection its
// destination connection id names (one map for accepted and dialed connections, kept current from
// ngtcp2's connection-id callbacks). After each read, timer expiry or application write the
// connection runs one write loop, sending trains of packets, and sets its deadline to ngtcp2's
// expiry. The deadlines of all the endpoint's connections share one timer wait, set for the
// earliest of them (EndpointCore::settle_timer()). ngtcp2 callbacks only record state and wake
// waiters; nothing calls back into ngtcp2 from inside them. Stream data stays in our buffers until
// the peer acknowledges it.
//
// Acknowledgements wait for the application's answer: when a read delivered data to a waiting
// reader, the connection sends nothing of its own until the application has written (the ACK
// rides along), waits for more, or a limit well inside the advertised ACK delay passes.
//
// Every timestamp and timer reads the injectable clock of base/, so the engine runs in virtual
// time under test.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <quillmere/base/clock.hpp>
#include <quillmere/base/socket_addr.hpp>
#include <quillmere/transport/transport.hpp>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "endpoint/tls_setup.hpp"
#include "endpoint/udp_socket.hpp"
#include "endpoint/wait.hpp"

namespace quillmere::transport::quic {

using transport::CloseInfo;
using transport::CloseOrigin;
using transport::Result;
using transport::TransportError;

// Nanoseconds on the injectable clock: the one time source of every ngtcp2 call and timer here.
inline ngtcp2_tstamp now_ts() { return base::clock::now_ns(); }

// Transport settings shared by both sides.
inline constexpr std::chrono::milliseconds kIdleTimeout{2000};
inline constexpr std::chrono::milliseconds kKeepAlive{500};
// How much later the endpoint's earliest deadline may go before its pending timer wait is moved,
// at the least (ns).
inline constexpr ngtcp2_tstamp kTimerSlack = 1'000'000;
// A link in use moves its deadline back and forth between its acknowledgement's, its loss timer's
// and its answer's, all within a probe timeout of now; a deadline that goes later by more than
// this (ns) is a link going quiet, such as the jump to its next keep-alive.
inline constexpr ngtcp2_tstamp kTimerQuietMove = 50'000'000;
// An idle link's keep-alive falls due 500 ms after the last packet it received, at a phase of
// its own: a Node with many links woke, sent, was woken by the acknowledgement and slept again once
// per link and keep-alive. Its quiet deadlines are served on a grid of this step instead, so that
// one timer pass sends the keep-alives of all links due by then and their acknowledgements come
// back together. A keep-alive leaves, and an idle time-out (2 s) ends a link, at most a step after
// it fell due. The grid points of the two ends of a link lie half a step apart, so that the
// PING of one end arrives before the other's falls due and restarts it: one PING and one ACK per
// keep-alive, where ends that fall due together each send both.
inline constexpr ngtcp2_tstamp kQuietGrid = 20'000'000;
// A connection without a deadline.
inline constexpr ngtcp2_tstamp kNoDeadline = UINT64_MAX;
inline constexpr std::uint64_t kStreamWindow = 1'250'000;
// The window a unidirectional stream (a Copy) starts with. What a Copy has in flight queues ahead
// of the link's messages in the peer's socket and read loop, however our sender orders them, so
// it starts small; ngtcp2 widens a stream's window up to kStreamWindow where the round trip needs
// more to keep the data flowing.
inline constexpr std::uint64_t kCopyStreamWindow = 262'144;
inline constexpr std::uint64_t kMaxStreams = 100;
// Stream data of at least this much in one packet is a bulk transfer's, acknowledged at once.
inline constexpr std::size_t kBulkStreamData = 1000;
// Bytes a writer may leave buffered (sent or not, unacknowledged) before it waits. A write also
// waits while the peer's stream window has no room: the peer acknowledges bytes it has not read
// yet, so this limit alone would let a peer that stops reading make us take a window's worth
// more than it can ever accept.
inline constexpr std::size_t kSendBufferLimit = kStreamWindow;
// The most a stream keeps of acknowledged send chunks for reuse, in capacity.
inline constexpr std::size_t kLinkSpareChunkBytes = 64 * 1024;
inline constexpr std::size_t kCopySpareChunkBytes = 2 * kStreamWindow;
// The longest an acknowledgement waits for the application's answer; peers are told that ACKs
// may take up to 25 ms (ngtcp2's default max_ack_delay), so this stays well inside it.
inline constexpr std::chrono::milliseconds kAckWaitLimit{20};

// The endpoint's system timer: one pending wait that fires at the time last set. Moving an asio
// timer cancels its pending wait, and the cancelled wait's completion wakes another thread of the
// pool for nothing (in a steady exchange that is a wake-up per packet on each side); on Linux in
// real time the wait is a timerfd that stays registered with the reactor, so moving it is one
// timerfd_settime and wakes no one. Under virtual time, and elsewhere, it is the clock's timer.
// Set, cancel and the end of a wait are called under the endpoint's lock.
class EndpointTimer {
 public:
  explicit EndpointTimer(const asio::any_io_executor& ex);
  EndpointTimer(const EndpointTimer&) = delete;
  EndpointTimer& operator=(const EndpointTimer&) = delete;
  ~EndpointTimer();

  // Fires `fired` once at `at` (the clock's nanoseconds), instead of any earlier setting; a wait
  // already pending keeps its handler.
  void set(ngtcp2_tstamp at, std::function<void()> fired);
  void cancel();
  // For the handler: the wait has fired, the next set() starts another.
  void wait_ended();
  // Whether the wait is a descriptor of its own, whose expiry the reactor may report before
  // datagrams that arrived with it (the clock's timers are run after a pass's input).
  bool is_descriptor() const;

 private:
  base::clock::Timer timer_;
#if defined(__linux__)
  struct Fd;
  std::unique_ptr<Fd> fd_;  // null under virtual time
#endif
};

class ConnCore;
class EndpointCore;

// A connection id as a map key, held in place (no allocation per datagram looked up).
struct CidKey {
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  std::uint8_t len = 0;
  CidKey(const std::uint8_t* data, std::size_t n) : len(static_cast<std::uint8_t>(n)) {
    std::copy_n(data, std::min<std::size_t>(n, bytes.size()), bytes.begin());
  }
  explicit CidKey(const ngtcp2_cid& cid) : CidKey(cid.data, cid.datalen) {}
  friend bool operator==(const CidKey&, const CidKey&) = default;
  struct Hash {
    std::size_t operator()(const CidKey& k) const {
      return std::hash<std::string_view>()(
          std::string_view(reinterpret_cast<const char*>(k.bytes.data()), k.len));
    }
  };
};

class StreamCore {
 public:
  // The reader of a bidirectional stream (a link's messages) is woken before a Copy's reader.
  StreamCore(const std::shared_ptr<Sync>& sync, std::int64_t id, bool local)
      : id(id), local(local), readable(sync, ngtcp2_is_bidi_stream(id) != 0), writable(sync) {}
  const std::int64_t id;
  const bool local;

  // Receiving side.
  std::vector<std::uint8_t> rx;  // bytes received and not yet read, from rx_pos on
  std::size_t rx_pos = 0;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;  // the peer reset its sending side
  bool read_stopped = false;                // we sent STOP_SENDING
  // The buffer of a reader waiting for data: what arrives then goes straight into it.
  std::span<std::uint8_t> direct;
  std::size_t direct_got = 0;
  Signal readable;

  // Sending side: chunks from the first unacknowledged byte on.
  std::deque<std::vector<std::uint8_t>> tx_chunks;
  // Chunks the peer acknowledged, emptied and kept for the next writes (spare_limit() bytes at
  // most): a link's messages would otherwise allocate and free a chunk for nearly every message,
  // and a Copy fault in fresh pages for every piece.
  std::vector<std::vector<std::uint8_t>> spare_chunks;
  std::size_t spare_bytes = 0;
  // A link's stream lives as long as the link and keeps little; a Copy's lives for one Copy.
  std::size_t spare_limit() const {
    return ngtcp2_is_bidi_stream(id) ? kLinkSpareChunkBytes : kCopySpareChunkBytes;
  }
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
  std::size_t readable_bytes() const { return rx.size() - rx_pos; }
  // Lock held, for ngtcp2's delivery: hands `data` to a waiting reader's buffer as far as it goes
  // (only while nothing is queued ahead of it) and queues the rest. A stream's end alone comes
  // with no bytes and may come with no buffer at all (`data` null), which memcpy must not see.
  void deliver(const std::uint8_t* data, std::size_t len) {
    if (len == 0) return;
    if (direct_got < direct.size() && readable_bytes() == 0) {
      const std::size_t n = std::min(len, direct.size() - direct_got);
      std::memcpy(direct.data() + direct_got, data, n);
      direct_got += n;
      data += n;
      len -= n;
    }
    if (len > 0) rx.insert(rx.end(), data, data + len);
  }
};

// The ids of a connection's streams with data to send, in ascending order. A sorted vector: a
// connection has a few such streams at a time, and a tree would allocate a node on every write.
class StreamIdSet {
 public:
  using const_iterator = std::vector<std::int64_t>::const_iterator;
  bool empty() const { return ids_.empty(); }
  std::size_t size() const { return ids_.size(); }
  void clear() { ids_.clear(); }
  const_iterator begin() const { return ids_.begin(); }
  const_iterator end() const { return ids_.end(); }
  const_iterator upper_bound(std::int64_t id) const {
    return std::upper_bound(ids_.begin(), ids_.end(), id);
  }
  void insert(std::int64_t id) {
    auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it == ids_.end() || *it != id) ids_.insert(it, id);
  }
  void erase(std::int64_t id) {
    auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it != ids_.end() && *it == id) ids_.erase(it);
  }
  void erase(const_iterator it) { ids_.erase(it); }

 private:
  std::vector<std::int64_t> ids_;
};

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  ConnCore(std::shared_ptr<EndpointCore> endpoint, bool server);
  ~ConnCore();
  ConnCore(const ConnCore&) = delete;
  ConnCore& operator=(const ConnCore&) = delete;

  // Application operations: each takes the endpoint's lock itself.
  asio::awaitable<Result<void>> wait_established();
  asio::awaitable<Result<std::shared_ptr<StreamCore>>> open_stream(bool bidi);
  asio::awaitable<Result<std::shared_ptr<StreamCore>>> accept_stream(bool bidi);
  // Takes at least one byte (waiting for send-buffer room and stream credit from the peer) and
  // returns how many it took.
  asio::awaitable<Result<std::size_t>> write_some(const std::shared_ptr<StreamCore>& s,
                                                  std::span<const std::uint8_t> data);
  // What write_some takes without waiting: nothing when the stream has no room.
  Result<std::size_t> try_write_some(const std::shared_ptr<StreamCore>& s,
                                     std::span<const std::uint8_t> data);
  Result<void> finish(const std::shared_ptr<StreamCore>& s);
  asio::awaitable<Result<void>> wait_acknowledged(const std::shared_ptr<StreamCore>& s);
  // Reads up to buf.size() bytes; 0 with no error means the stream ended.
  asio::awaitable<Result<std::size_t>> read_some(const std::shared_ptr<StreamCore>& s,
                                                 std::span<std::uint8_t> buf);
  // What read_some gives at once; nothing when it would wait.
  std::optional<Result<std::size_t>> try_read_now(const std::shared_ptr<StreamCore>& s,
                                                  std::span<std::uint8_t> buf);
  void stop_reading(const std::shared_ptr<StreamCore>& s, std::uint64_t code);
  void reset_writing(const std::shared_ptr<StreamCore>& s, std::uint64_t code);
  void close(std::uint64_t code, std::string_view reason);
  asio::awaitable<void> wait_closed();

  // Safe from any thread.
  std::optional<CloseInfo> close_info() const {
    std::lock_guard lock(close_mutex_);
    return close_info_;
  }
  // Fixed before the connection is handed out.
  const std::vector<std::vector<std::uint8_t>>& peer_chain() const { return peer_chain_; }
  base::SocketAddr remote_address() const { return remote_addr_; }
  bool is_server() const { return server_; }
  Sync& sync() const { return *sync_; }

  // Engine internals; the lock is held.
  Result<void> init_client(const sockaddr* remote, socklen_t remote_len,
                           const std::string& server_name);
  Result<void> init_server(const ngtcp2_pkt_hd& hd, const sockaddr* remote, socklen_t remote_len);
  void on_datagram(const sockaddr* remote, socklen_t remote_len, std::span<const std::uint8_t> pkt);
  // After the datagrams of one read were handled: send, or wait for the application's answer.
  void after_receive();
  void flush();
  bool is_closed() const { return closed_; }
  // Whether `token` is the stateless reset token of a connection id the peer gave us.
  bool is_reset_token(const std::uint8_t* token) const;
  // The peer lost this connection (a stateless reset arrived).
  void on_stateless_reset();
  // The endpoint stops: end the connection (with `code` and `reason` unless `silently`) and
  // release everything at once, without a closing period.
  void end_now(std::uint64_t code, std::string_view reason, bool silently);
  // The io_context is going away: forget every waiter without resuming it.
  void abandon();
  // When the connection next has timer work (kNoDeadline: none), and that work, once it is due.
  ngtcp2_tstamp deadline() const { return deadline_; }
  void on_timer();
  // The failure that opening or accepting a stream reports once the connection is gone.
  TransportError failure() const;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::vector<CidKey> cids_;  // keys this connection holds in the endpoint's map

 private:
  friend struct Callbacks;
  // The parts of starting a connection both sides share: addresses, settings, the TLS session.
  template <class MakeConn>
  Result<void> start(const sockaddr* remote, socklen_t remote_len, gnutls_session_t session,
                     MakeConn make_conn);
  // Sets the deadline to the connection's next timer work and tells the endpoint of a change.
  void arm_timer();
  void set_deadline(ngtcp2_tstamp t);
  void handle_liberr(int rv);
  void send_close(const ngtcp2_connection_close_error& ccerr);
  // Ends the connection for the application. `linger` keeps it for the closing or draining
  // period, so that late packets of the peer are absorbed (and answered by our close).
  void terminate(CloseInfo info, bool linger);
  void finished();
  std::shared_ptr<StreamCore> find_stream(std::int64_t id);
  StreamCore* stream(std::int64_t id);  // the same without sharing ownership
  std::shared_ptr<StreamCore> add_stream(std::int64_t id, bool local);
  void release_acked(StreamCore& s, std::uint64_t offset, std::uint64_t len);
  // Bytes a write may take now: within both our send buffer and the peer's stream window.
  std::size_t send_room(const StreamCore& s) const;
  std::optional<Result<std::size_t>> try_read(StreamCore& s, std::span<std::uint8_t> buf);
  // What arrived straight into a waiting reader's buffer, counted as read; the buffer is let go.
  std::size_t take_direct(StreamCore& s);
  void consumed(StreamCore& s, std::size_t n);
  bool read_ready(const StreamCore& s) const;
  std::optional<TransportError> send_side_failure(const StreamCore& s) const;
  void write_streams();
  // The stream whose data goes into the next packet; send_ready_ must not be empty.
  StreamIdSet::const_iterator next_stream_to_send() const;
  // The steps of write_streams: the next stream with data it may send (streams that have none
  // leave send_ready_), that stream's unsent chunks as vectors with FIN once they reach its end,
  // the bytes a packet took counted as sent, and a write the stream refused (true: it leaves
  // send_ready_ and the next stream is tried).
  StreamCore* next_sendable();
  static std::size_t unsent_vectors(StreamCore& s, std::array<ngtcp2_vec, 16>& vec,
                                    std::uint32_t& flags);
  void account_written(StreamCore* s, ngtcp2_ssize ndatalen, std::uint32_t flags);
  bool stream_refused(StreamCore* s, std::int64_t sid, ngtcp2_ssize nwrite);
  bool stream_data_queued() const;
  void schedule_flush();
  void wait_for_answer();
  void send_train(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len,
                  std::size_t segment);

  std::shared_ptr<EndpointCore> endpoint_;
  std::shared_ptr<Sync> sync_;
  const bool server_;
  ngtcp2_tstamp deadline_ = kNoDeadline;
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  sockaddr_storage remote_{};
  socklen_t remote_len_ = 0;
  base::SocketAddr remote_addr_;

  bool established_ = false;
  bool closed_ = false;
  bool flush_posted_ = false;
  // A waiting reader was handed data: our packets wait for the application's answer until then.
  bool reader_woken_ = false;
  std::size_t received_ = 0;  // packets handed to ngtcp2 since the last after_receive
  std::optional<ngtcp2_tstamp> answer_deadline_;
  // Something arrived since the last write loop whose acknowledgement should not wait out the
  // answer deadline once the reader has nothing to answer: a stream's end or reset (a sender may
  // be waiting for it to be acknowledged), a Copy's data or a bulk transfer's packet on any stream
  // (its sender's window moves with it).
  bool ack_now_ = false;
  std::size_t consumed_unsent_ = 0;  // bytes read since the last write loop (window updates)
  bool stateless_reset_ = false;
  // Closing (we sent a close) or draining (the peer did): kept until linger_until_.
  std::optional<ngtcp2_tstamp> linger_until_;
  std::vector<std::uint8_t> close_packet_;  // our close, sent again to late packets
  std::uint64_t late_packets_ = 0;
  mutable std::mutex close_mutex_;
  std::optional<CloseInfo> close_info_;
  std::vector<std::vector<std::uint8_t>> peer_chain_;
  std::map<std::int64_t, std::shared_ptr<StreamCore>> streams_;
  std::deque<std::shared_ptr<StreamCore>> incoming_bidi_, incoming_uni_;
  StreamIdSet send_ready_;
  std::int64_t last_sent_stream_ = -1;
  Signal state_signal_;     // handshake finished, connection closed
  Signal incoming_signal_;  // a peer opened a stream
  Signal credit_signal_;    // the peer allowed more streams
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  // Binds the UDP socket and starts reading it.
  static Result<std::shared_ptr<EndpointCore>> bind(asio::any_io_executor ex,
                                                    const Credentials& creds,
                                                    const base::SocketAddr& addr,
                                                    const IoOptions& options = {});
  ~EndpointCore();

  base::SocketAddr local_address() const { return local_addr_; }
  const std::shared_ptr<Sync>& sync() const { return sync_; }
  const TlsSetup& tls() const { return *tls_; }
  const asio::any_io_executor& executor() const { return executor_; }
  const UdpFeatures& io_features() const { return socket_.features(); }

  asio::awaitable<Result<std::shared_ptr<ConnCore>>> connect(base::SocketAddr remote,
                                                             const std::string& server_name);
  // nullptr once the endpoint is closed.
  asio::awaitable<std::shared_ptr<ConnCore>> accept();
  asio::awaitable<void> wait_idle();
  // Stops accepting and dialing, closes every connection with `code` and `reason`, then the
  // socket, and lets go of every connection at once.
  void shutdown(std::uint64_t code, std::string_view reason);
  // The io_context is going away with the endpoint still open: forget everything without
  // sending, so that nothing holds the endpoint and its connections in a cycle.
  void abandon();

  // Engine internals; the lock is held.
  void send(const sockaddr* remote, socklen_t remote_len, const std::uint8_t* data, std::size_t len,
            std::size_t segment);
  void add_cid(const std::shared_ptr<ConnCore>& conn, const ngtcp2_cid& cid);
  void remove_cid(const ngtcp2_cid& cid);
  void connection_finished(ConnCore& conn);
  void connection_established(const std::shared_ptr<ConnCore>& conn);
  const sockaddr* local_sockaddr(socklen_t& len) const {
    len = local_len_;
    return reinterpret_cast<const sockaddr*>(&local_);
  }
  // The stateless reset token of one of our connection ids, from the endpoint's secret.
  void reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const;
  // A buffer for one train of outgoing packets.
  std::uint8_t* tx_buffer() { return tx_buf_.get(); }
  // A connection's deadline as the endpoint's timer serves it: one more than kTimerQuietMove
  // ahead (an idle link's keep-alive, or its idle time-out) goes to the next point of a grid of
  // kQuietGrid, the dialer's and the acceptor's points half a grid apart; nearer ones (an
  // acknowledgement, a loss timer) are served when due. On Linux in real time only.
  ngtcp2_tstamp coalesced(ngtcp2_tstamp deadline, bool server) const;
  // Data reached the waiting reader of a bidirectional stream (a link's messages).
  void message_for_reader() { message_woken_ = true; }
  // A connection's deadline went from `before` to `after` (either may be kNoDeadline).
  void deadline_moved(ngtcp2_tstamp before, ngtcp2_tstamp after);

  // How often the shared timer wait was set, and how often it fired with no connection due.
  struct TimerCounts {
    std::uint64_t set = 0;
    std::uint64_t fired_idle = 0;
  };
  TimerCounts timer_counts() const;

 private:
  EndpointCore(asio::any_io_executor ex, std::shared_ptr<TlsSetup> tls);
  void start_wait();
  // `reported`: the socket's readiness wait ended, rather than a read posted to go on.
  void on_readable(bool reported = false);
  // Reads up to `batches` batches of datagrams from the socket and lets the connections they
  // reached answer; true when the socket still holds more, whose reading is posted.
  bool read_socket(std::vector<std::shared_ptr<ConnCore>>& touched, int batches);
  void on_datagram(const sockaddr* remote, socklen_t remote_len, std::span<const std::uint8_t> pkt);
  void send_version_negotiation(const ngtcp2_version_cid& vc, const sockaddr* remote,
                                socklen_t remote_len, std::size_t pkt_len);
  void answer_unknown_short(const ngtcp2_version_cid& vc, const sockaddr* remote,
                            socklen_t remote_len, std::span<const std::uint8_t> pkt);
  // Packets sent to strangers (version negotiation, stateless resets) are limited in rate.
  bool take_reply_credit();
  void on_timer();
  // Sets, moves or drops the shared timer wait for the connections' earliest deadline.
  void settle_timer();
  // Holds the timer's changes back until the end of a pass over several connections.
  class TimerBatch {
   public:
    explicit TimerBatch(EndpointCore& e) : e_(e) { ++e_.timer_batch_; }
    ~TimerBatch() {
      if (--e_.timer_batch_ == 0) e_.settle_timer();
    }
    TimerBatch(const TimerBatch&) = delete;
    TimerBatch& operator=(const TimerBatch&) = delete;

   private:
    EndpointCore& e_;
  };

  asio::any_io_executor executor_;
  std::shared_ptr<Sync> sync_;
  UdpSocket socket_;
  std::shared_ptr<TlsSetup> tls_;
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  base::SocketAddr local_addr_;
  bool shut_ = false;
  bool reading_posted_ = false;
  bool message_woken_ = false;  // see message_for_reader
  // Under virtual time: datagrams in the socket that its reader has not been woken for yet.
  std::optional<base::clock::PendingInput> pending_input_;
  // Per-endpoint secret of the stateless reset tokens; never leaves this object.
  std::array<std::uint8_t, 32> reset_secret_{};
  double reply_credit_ = 0;
  ngtcp2_tstamp reply_credit_at_ = 0;
  std::unordered_map<CidKey, std::shared_ptr<ConnCore>, CidKey::Hash> by_cid_;
  std::set<std::shared_ptr<ConnCore>> live_;
  std::deque<std::shared_ptr<ConnCore>> accepted_;
  std::vector<std::shared_ptr<ConnCore>> touched_;
  // The connections' shared timer: the pending wait fires at timer_at_; earliest_ is the earliest
  // deadline of any connection (while earliest_stale_, only a bound below it).
  EndpointTimer timer_;
  std::optional<ngtcp2_tstamp> timer_at_;
  ngtcp2_tstamp earliest_ = kNoDeadline;
  bool earliest_stale_ = false;
  // A deadline went later by more than kTimerQuietMove and more than the pending wait had left.
  bool timer_quiet_ = false;
  int timer_batch_ = 0;
  TimerCounts timer_counts_;
  std::unique_ptr<std::uint8_t[]> tx_buf_;
  Signal accept_signal_;
  Signal idle_signal_;
};

}  // namespace quillmere::transport::quic
