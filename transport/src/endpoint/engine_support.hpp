#pragma once
// Helpers the engine's sources share: the log target, connection ids, socket addresses, and the
// conversions between ngtcp2's units and ours.
#include <chrono>
#include <cstring>
#include <quillmere/base/random.hpp>
#include <span>
#include <string_view>

#include "endpoint/engine.hpp"

namespace quillmere::transport::quic {

inline constexpr std::string_view kLogTarget = "quillmere_transport::endpoint";
inline constexpr std::size_t kCidLen = 18;
// Replies to strangers (version negotiation, stateless resets): a burst, then so many a second.
inline constexpr double kReplyBurst = 20;

inline ngtcp2_duration to_duration(std::chrono::nanoseconds d) {
  return static_cast<ngtcp2_duration>(d.count());
}

inline void random_bytes(std::uint8_t* dest, std::size_t len) {
  base::random::fill(std::span(dest, len));
}

inline socklen_t to_sockaddr(const base::SocketAddr& addr, sockaddr_storage& out) {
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

inline base::SocketAddr from_sockaddr(const sockaddr* sa) {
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

inline TransportError cancelled() { return TransportError::cancelled(); }

}  // namespace quillmere::transport::quic
