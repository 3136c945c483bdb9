// A connection's packets: what a read hands to ngtcp2, when the answer goes out, and the write
// loop that sends stream data as trains of packets.
#include <algorithm>
#include <cstring>

#include "endpoint/engine_support.hpp"

namespace quillmere::transport::quic {

namespace {

// At most this many packets in one read count as a request whose answer the ACK waits for.
constexpr std::size_t kAnswerWaitPackets = 2;
// Packets one write loop sends before other work gets a turn.
constexpr std::size_t kMaxPacketsPerFlush = 64;

}  // namespace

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
  ack_now_ = false;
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

StreamCore* ConnCore::next_sendable() {
  while (!send_ready_.empty()) {
    auto it = next_stream_to_send();
    StreamCore* s = stream(*it);
    if (s && s->has_unsent() && !s->blocked && !s->peer_stopped) return s;
    send_ready_.erase(it);
  }
  return nullptr;
}

std::size_t ConnCore::unsent_vectors(StreamCore& s, std::array<ngtcp2_vec, 16>& vec,
                                     std::uint32_t& flags) {
  std::size_t vcnt = 0;
  std::uint64_t start = s.tx_chunk_start;
  std::uint64_t covered_to = s.tx_sent;
  for (auto& chunk : s.tx_chunks) {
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
  if (s.fin_requested && covered_to == s.tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  return vcnt;
}

void ConnCore::account_written(StreamCore* s, ngtcp2_ssize ndatalen, std::uint32_t flags) {
  if (!s || ndatalen < 0) return;
  s->tx_sent += static_cast<std::uint64_t>(ndatalen);
  if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_sent == s->tx_end) s->fin_sent = true;
  last_sent_stream_ = s->id;
  if (!s->has_unsent()) send_ready_.erase(s->id);
}

bool ConnCore::stream_refused(StreamCore* s, std::int64_t sid, ngtcp2_ssize nwrite) {
  switch (nwrite) {
    case NGTCP2_ERR_STREAM_DATA_BLOCKED:
      s->blocked = true;
      send_ready_.erase(sid);
      return true;
    case NGTCP2_ERR_STREAM_SHUT_WR:
      // Not reset by us: the peer sent STOP_SENDING and ngtcp2 reset the stream for it.
      if (!s->write_reset) {
        s->peer_stopped = true;
        s->writable.notify();
      }
      send_ready_.erase(sid);
      return true;
    case NGTCP2_ERR_STREAM_NOT_FOUND:
      send_ready_.erase(sid);
      return true;
    default:
      return false;
  }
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
    StreamCore* s = next_sendable();
    std::array<ngtcp2_vec, 16> vec{};
    std::size_t vcnt = 0;
    // More streams' data may share the packet only while another stream waits to send: for a
    // single stream, the flag would cost a second call that merely closes the packet.
    std::uint32_t flags = send_ready_.size() > 1 ? NGTCP2_WRITE_STREAM_FLAG_MORE : 0;
    std::int64_t sid = -1;
    if (s) {
      sid = s->id;
      vcnt = unsent_vectors(*s, vec, flags);
    }
    if (train > 0 && train + segment > UdpSocket::kMaxTrainBytes) send_out();
    const std::size_t room = train == 0 ? largest : segment;
    ngtcp2_ssize ndatalen = -1;
    auto nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf + train, room, &ndatalen,
                                            flags, sid, vec.data(), vcnt, ts);
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        account_written(s, ndatalen, flags);
        continue;
      }
      if (stream_refused(s, sid, nwrite)) continue;
      send_out();
      handle_liberr(static_cast<int>(nwrite));
      return;
    }
    account_written(s, ndatalen, flags);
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
    // ngtcp2 fills a packet with every frame it has due, so one that came back at most half full
    // left nothing behind once no stream has data to send: asking again (once per message sent)
    // would only come back empty. Before the handshake is done packets of other spaces may
    // follow, so the loop asks until then.
    if (established_ && send_ready_.empty() && len * 2 <= payload) break;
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

}  // namespace quillmere::transport::quic
