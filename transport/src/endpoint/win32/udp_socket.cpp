// Windows moves one datagram per call (sendto, recvfrom): the plain form of the socket's batching.
#include <winsock2.h>
//
#include <mswsock.h>

#include <quillmere/base/clock.hpp>

#include "endpoint/udp_socket.hpp"
#include "quillmere/base/win32/system.hpp"

namespace quillmere::transport::quic {

bool UdpSocket::system_batches() { return false; }

std::string_view UdpSocket::buffer_cap_advice() { return ""; }

// asio's own text for a Windows socket error is no more than "asio.system error" where the system
// has none in the form it asks for; the system's text (or the error's number) says what failed.
std::string UdpSocket::error_text(const std::error_code& ec) {
  if (ec.category() == asio::error::get_system_category() ||
      ec.category() == std::system_category())
    return base::win32::error_text(static_cast<DWORD>(ec.value()));
  return ec.message();
}

void UdpSocket::probe(const IoOptions&) {
  features_ = {};
  batch_ = 1;
  // Virtual time lets a test move on only once no datagram sits unread in the socket, which a
  // pending overlapped receive would take out of sight: there the socket is waited on for
  // readiness as elsewhere.
  by_completion_ = !base::clock::is_virtual();
  // An ICMP "port unreachable" for an earlier datagram would otherwise fail the next receive with
  // WSAECONNRESET; for an endpoint that talks to many peers, a peer gone away is no socket error.
  BOOL report = FALSE;
  DWORD returned = 0;
  ::WSAIoctl(socket_.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0,
             &returned, nullptr, nullptr);
}

void UdpSocket::send(const sockaddr* remote, socklen_t remote_len, const std::uint8_t* data,
                     std::size_t len, std::size_t segment) {
  const SOCKET s = socket_.native_handle();
  // A full buffer (WSAEWOULDBLOCK) drops the packet: QUIC's loss recovery sends it again.
  for (std::size_t off = 0; off < len; off += segment)
    ::sendto(s, reinterpret_cast<const char*>(data + off),
             static_cast<int>(std::min(segment, len - off)), 0, remote, remote_len);
}

std::size_t UdpSocket::receive_batch(bool& full, std::size_t /*most: always one*/) {
  auto& slot = slots_[0];
  if (held_) {
    // What the completed receive took comes first. Reads follow only when more is waiting: a read
    // that finds nothing is a round trip to the system that an idle link pays for each datagram.
    // So is asking: after a datagram shorter than any full-size QUIC packet (a keep-alive, an
    // acknowledgement, input), seldom one of a burst, the next receive is waited for instead,
    // and it completes at once when another datagram is already there.
    held_ = false;
    if (slot.len < kSmallestFullPacket) {
      full = false;
      return 1;
    }
    std::error_code unknown;
    full = socket_.available(unknown) > 0;
    return 1;
  }
  int from_len = sizeof(sockaddr_storage);
  const int n = ::recvfrom(socket_.native_handle(), reinterpret_cast<char*>(rx_.get()),
                           static_cast<int>(kMaxDatagram), 0,
                           reinterpret_cast<sockaddr*>(&slot.from), &from_len);
  // WSAEWOULDBLOCK, or an error reported on the socket: nothing to read now. A datagram larger
  // than the buffer (WSAEMSGSIZE) is larger than any packet and is dropped by the system.
  if (n < 0) return 0;
  slot.from_len = from_len;
  slot.len = static_cast<std::size_t>(n);
  slot.segment = 0;
  full = true;
  return 1;
}

}  // namespace quillmere::transport::quic
