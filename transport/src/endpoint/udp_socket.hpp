#pragma once
// The endpoint's UDP socket with batched system calls.
//
// Sending: a train of equal-size packets to one address (the last may be shorter) leaves in one
// sendmsg with UDP_SEGMENT (GSO), else in one sendmmsg, else packet by packet. Receiving: one
// recvmmsg takes up to kRecvBatch datagrams, each of which may be a train the kernel kept together
// (UDP_GRO) and which is split again here; else one recvmsg per datagram. Which of these the
// kernel offers is found out once, when the socket is opened; a kernel that refuses GSO on a
// later send (a device without checksum offload) turns it off for good and the train goes out
// again the plain way. Windows sends and receives one datagram per call.
//
// Waiting for datagrams: a readiness wait on the socket, then the reads above, on Linux and under
// virtual time. Windows serves a readiness wait on a thread of its own (asio's select reactor)
// which wakes for each datagram and again whenever the wait is set up anew; in real time it waits
// instead with an overlapped receive on the completion port, which the loop's own thread
// completes, and the reads that follow start with the datagram that receive took.
#include <algorithm>
#include <asio/buffer.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <quillmere/base/socket_api.hpp>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace quillmere::transport::quic {

// What the socket may use; tests turn batching off to run the plain paths.
struct IoOptions {
  bool batching = true;
};

struct UdpFeatures {
  bool gso = false;   // UDP_SEGMENT on send
  bool gro = false;   // UDP_GRO on receive
  bool mmsg = false;  // sendmmsg and recvmmsg
};

class UdpSocket {
 public:
  // Datagrams taken per receive call, and the largest datagram (or train) each may hold.
  static constexpr std::size_t kRecvBatch = 16;
  static constexpr std::size_t kMaxDatagram = 65536;
  // The most a train may carry: the kernel's limit on one UDP datagram and on its segment count.
  static constexpr std::size_t kMaxTrainBytes = 65507;
  static constexpr std::size_t kMaxTrainPackets = 64;
  // Asked for both socket buffers; the system may grant less.
  static constexpr int kBufferBytes = 4 * 1024 * 1024;
  // No full-size QUIC packet is shorter (the least size of an Initial, and what our packets start
  // at); shorter ones are keep-alives, acknowledgements and messages.
  static constexpr std::size_t kSmallestFullPacket = 1200;

  explicit UdpSocket(const asio::any_io_executor& ex);

  // Opens and binds the socket (non-blocking), probes what the kernel offers, sets the socket
  // buffers and logs what it got.
  std::error_code open(const asio::ip::udp::endpoint& local, const IoOptions& options);
  void close();
  bool is_open() const { return socket_.is_open(); }
  asio::ip::udp::socket& asio_socket() { return socket_; }
  const UdpFeatures& features() const { return features_; }
  // Whether this system has batched socket calls at all (the features a socket may find).
  static bool system_batches();

  // Sends `data`: packets of `segment` bytes back to back (the last may be shorter), all to
  // `remote`. A full socket buffer drops them: QUIC's loss recovery sends them again.
  void send(const sockaddr* remote, socklen_t remote_len, const std::uint8_t* data, std::size_t len,
            std::size_t segment);

  // The socket was reported readable: the reads that follow are one wake-up's. After a wake-up
  // that took a single datagram, a message for a waiting reader (a request or its answer, input),
  // the next one first takes one datagram alone: a batch read that finds one datagram also asks
  // the system for a second, which costs each datagram of a round trip about a third of a read.
  // Other traffic (keep-alives, acknowledgements, bulk data) is read in batches as before, so
  // that acknowledgements arriving together are still taken by one call. What the lone datagram
  // was decides whether batches follow (see receive()).
  void readiness_reported() {
    probing_ = probe_next_ && batch_ > 1;
    taken_ = 0;
  }

  // Reads what is waiting, at most one batch, and calls `on_datagram(from, from_len, bytes)` for
  // each datagram (each segment of a kept-together train). A call that returns true ends this
  // read after that datagram; the rest of the batch is handed over first by the next receive().
  // Returns whether more may be waiting: the batch was full, or it was cut short. A wake-up's
  // lone first datagram (readiness_reported) ends its reads when it was a message for a waiting
  // reader, or shorter than a full-size packet (then the next wake-up reads batches again, so
  // that a burst of acknowledgements costs one wake-up more, not one each); what else may be
  // waiting is reported again as soon as the socket's readiness wait is set up anew. After a
  // full-size one (a bulk transfer's) batches follow at once.
  template <class F>
  bool receive(F&& on_datagram) {
    if (probing_ && next_slot_ >= got_) {
      probing_ = false;
      bool full = false;
      got_ = receive_batch(full, 1);
      full_ = false;
      next_slot_ = 0;
      next_offset_ = 0;
      if (got_ == 0) return false;
      taken_ = 1;
      const std::size_t len = slots_[0].len;
      if (len == 0) {
        // Cut by the system (larger than any packet): dropped, and the batches follow.
        next_slot_ = 1;
        return true;
      }
      if (slots_[0].segment == 0 || slots_[0].segment >= len) {
        const bool cut =
            on_datagram(reinterpret_cast<const sockaddr*>(&slots_[0].from), slots_[0].from_len,
                        std::span<const std::uint8_t>(rx_.get(), len));
        next_slot_ = 1;
        if (cut || len < kSmallestFullPacket) {
          probe_next_ = cut;
          return false;
        }
        return true;
      }
      // A kept-together train is a bulk transfer's: handed over as a batch's is, then batches.
      full_ = true;
    }
    if (next_slot_ >= got_) {
      bool full = false;
      got_ = receive_batch(full, batch_);
      full_ = full;
      next_slot_ = 0;
      next_offset_ = 0;
      taken_ += got_;
      probe_next_ = false;
    }
    for (; next_slot_ < got_; ++next_slot_, next_offset_ = 0) {
      auto& m = slots_[next_slot_];
      auto* data = rx_.get() + next_slot_ * kMaxDatagram;
      const std::size_t len = m.len;
      const std::size_t seg = m.segment ? m.segment : len;
      while (next_offset_ < len) {
        const std::size_t off = next_offset_;
        next_offset_ += std::min(seg, len - off);
        if (on_datagram(reinterpret_cast<const sockaddr*>(&m.from), m.from_len,
                        std::span<const std::uint8_t>(data + off, std::min(seg, len - off)))) {
          if (next_offset_ >= len) {
            ++next_slot_;
            next_offset_ = 0;
          }
          probe_next_ = taken_ == 1;
          return next_slot_ < got_ || full_;
        }
      }
    }
    return full_;
  }

  // Whether the next datagram is waited for by receive_next rather than by a readiness wait.
  bool receives_by_completion() const { return by_completion_; }
  // Receives the next datagram into the first slot, where the next receive() hands it over first,
  // then calls `done(ec)`. Nothing else may read the socket until then, and the last batch must
  // have been handed over in full; `done` must keep this socket alive.
  template <class Done>
  void receive_next(Done&& done) {
    socket_.async_receive_from(
        asio::buffer(rx_.get(), kMaxDatagram), from_,
        [this, done = std::forward<Done>(done)](std::error_code ec, std::size_t n) mutable {
          if (!ec) hold(n);
          done(ec);
        });
  }

 private:
  struct Slot {
    sockaddr_storage from;
    socklen_t from_len;
    std::size_t len;
    std::size_t segment;  // GRO segment size, 0 when the datagram was not a train
  };
  // Reads at most `most` datagrams (no more than the batch the socket was opened with).
  std::size_t receive_batch(bool& full, std::size_t most);
  // Keeps the `len` bytes receive_next took, from from_, for the next receive_batch.
  void hold(std::size_t len);
  bool send_gso(const sockaddr* remote, socklen_t remote_len, const std::uint8_t* data,
                std::size_t len, std::size_t segment);
  void send_each(const sockaddr* remote, socklen_t remote_len, const std::uint8_t* data,
                 std::size_t len, std::size_t segment);
  void probe(const IoOptions& options);
  void set_buffers();
  // What to change when the system grants smaller socket buffers than asked for.
  static std::string_view buffer_cap_advice();

 public:
  // The system's own text for a failure of a socket call.
  static std::string error_text(const std::error_code& ec);

 private:
  asio::ip::udp::socket socket_;
  UdpFeatures features_;
  std::size_t batch_ = 1;
  bool by_completion_ = false;
  bool held_ = false;                   // slot 0 holds a datagram receive_next took
  asio::ip::udp::endpoint from_;        // the sender of what receive_next takes
  std::unique_ptr<std::uint8_t[]> rx_;  // kRecvBatch slots of kMaxDatagram bytes
  Slot slots_[kRecvBatch];
  // The batch being handed over: slots taken by the last receive_batch, and where the next
  // datagram starts (a slot, and a segment's offset within a kept-together train).
  std::size_t got_ = 0;
  std::size_t next_slot_ = 0;
  std::size_t next_offset_ = 0;
  bool full_ = false;
  // The wake-up's first read takes one datagram alone; whether the next wake-up's does (this one
  // took a single datagram, a message); how many datagrams this wake-up has taken.
  bool probing_ = false;
  bool probe_next_ = false;
  std::size_t taken_ = 0;
};

}  // namespace quillmere::transport::quic
