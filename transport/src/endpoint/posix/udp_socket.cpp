// The batched system calls of Linux: GSO trains, sendmmsg and recvmmsg with GRO.
#include "endpoint/udp_socket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <quillmere/base/log.hpp>
#include <string>

namespace quillmere::transport::quic {
namespace {

constexpr std::string_view kLogTarget = "quillmere_transport::endpoint";

int get_int_option(int fd, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return value;
}

}  // namespace

bool UdpSocket::system_batches() { return true; }

std::string UdpSocket::error_text(const std::error_code& ec) { return ec.message(); }

std::string_view UdpSocket::buffer_cap_advice() {
  return " (raise net.core.rmem_max and net.core.wmem_max)";
}

void UdpSocket::probe(const IoOptions& options) {
  features_ = {};
  batch_ = 1;
  if (!options.batching) return;
  const int fd = socket_.native_handle();
#if defined(UDP_SEGMENT)
  // Reading the option only succeeds on kernels that segment UDP trains.
  features_.gso = get_int_option(fd, SOL_UDP, UDP_SEGMENT) >= 0;
#endif
#if defined(UDP_GRO)
  int one = 1;
  features_.gro = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
#endif
  // Nothing can be waiting yet on a socket bound a moment ago, so a kernel with recvmmsg answers
  // "would block" (and one without it "not implemented").
  mmsghdr probe_msg{};
  int rv = ::recvmmsg(fd, &probe_msg, 1, MSG_DONTWAIT, nullptr);
  features_.mmsg = rv >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
  batch_ = features_.mmsg ? kRecvBatch : 1;
}

void UdpSocket::send(const sockaddr* remote, socklen_t remote_len, const std::uint8_t* data,
                     std::size_t len, std::size_t segment) {
  if (len == 0) return;
  if (len > segment && features_.gso && send_gso(remote, remote_len, data, len, segment)) return;
  send_each(remote, remote_len, data, len, segment);
}

bool UdpSocket::send_gso(const sockaddr* remote, socklen_t remote_len, const std::uint8_t* data,
                         std::size_t len, std::size_t segment) {
#if defined(UDP_SEGMENT)
  iovec iov{const_cast<std::uint8_t*>(data), len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(remote);
  msg.msg_namelen = remote_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  auto* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto size = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &size, sizeof size);
  for (;;) {
    if (::sendmsg(socket_.native_handle(), &msg, 0) >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) {
      // The path cannot segment (a device without checksum offload): stop asking for it.
      features_.gso = false;
      base::log::warn(kLogTarget, "UDP segmentation refused; sending packet by packet",
                      {base::log::field("error", std::string(std::strerror(errno)))});
      return false;
    }
    return true;  // a full buffer: the packets are lost and will be sent again
  }
#else
  (void)remote, (void)remote_len, (void)data, (void)len, (void)segment;
  return false;
#endif
}

void UdpSocket::send_each(const sockaddr* remote, socklen_t remote_len, const std::uint8_t* data,
                          std::size_t len, std::size_t segment) {
  const int fd = socket_.native_handle();
  const std::size_t count = (len + segment - 1) / segment;
  if (features_.mmsg && count > 1) {
    mmsghdr msgs[kMaxTrainPackets];
    iovec iovs[kMaxTrainPackets];
    std::size_t n = std::min(count, kMaxTrainPackets);
    for (std::size_t i = 0; i < n; ++i) {
      iovs[i] = {const_cast<std::uint8_t*>(data + i * segment),
                 std::min(segment, len - i * segment)};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(remote);
      msgs[i].msg_hdr.msg_namelen = remote_len;
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t sent = 0;
    while (sent < n) {
      int rv = ::sendmmsg(fd, msgs + sent, static_cast<unsigned>(n - sent), 0);
      if (rv > 0) {
        sent += static_cast<std::size_t>(rv);
        continue;
      }
      if (rv < 0 && errno == EINTR) continue;
      // Any other failure (a full send buffer) loses the rest, as UDP may: QUIC's loss recovery
      // sends their contents again.
      break;
    }
    return;
  }
  for (std::size_t off = 0; off < len; off += segment) {
    for (;;) {
      auto n = ::sendto(fd, data + off, std::min(segment, len - off), 0, remote, remote_len);
      if (n >= 0 || errno != EINTR) break;
    }
  }
}

std::size_t UdpSocket::receive_batch(bool& full, std::size_t most) {
  const int fd = socket_.native_handle();
  const std::size_t want = std::min(most, batch_);
  constexpr std::size_t kControl = CMSG_SPACE(sizeof(int));
  alignas(cmsghdr) char control[kRecvBatch][kControl];
  mmsghdr msgs[kRecvBatch];
  iovec iovs[kRecvBatch];
  for (std::size_t i = 0; i < want; ++i) {
    iovs[i] = {rx_.get() + i * kMaxDatagram, kMaxDatagram};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &slots_[i].from;
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    if (features_.gro) {
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = kControl;
    }
  }
  int got = -1;
  for (;;) {
    if (features_.mmsg) {
      got = ::recvmmsg(fd, msgs, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    } else {
      auto n = ::recvmsg(fd, &msgs[0].msg_hdr, MSG_DONTWAIT);
      if (n >= 0) msgs[0].msg_len = static_cast<unsigned>(n);
      got = n >= 0 ? 1 : -1;
    }
    if (got >= 0 || errno != EINTR) break;
  }
  // EAGAIN, or an error the kernel reports on the socket (an ICMP message): nothing to read now.
  if (got <= 0) return 0;
  full = static_cast<std::size_t>(got) == want;
  for (int i = 0; i < got; ++i) {
    auto& hdr = msgs[i].msg_hdr;
    auto& slot = slots_[i];
    slot.from_len = hdr.msg_namelen;
    // A datagram larger than any packet is cut by the kernel: drop it (length 0 is skipped).
    slot.len = (hdr.msg_flags & MSG_TRUNC) ? 0 : msgs[i].msg_len;
    slot.segment = 0;
#if defined(UDP_GRO)
    if (features_.gro) {
      for (auto* cm = CMSG_FIRSTHDR(&hdr); cm; cm = CMSG_NXTHDR(&hdr, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(cm), sizeof size);
          if (size > 0) slot.segment = static_cast<std::size_t>(size);
        }
      }
    }
#endif
  }
  return static_cast<std::size_t>(got);
}

}  // namespace quillmere::transport::quic
