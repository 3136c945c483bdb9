#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::base {

// An IPv4 or IPv6 address with a port. IPv6 addresses also carry the flow information and the
// scope id (the interface index of a link-local address).
class SocketAddr {
 public:
  enum class Family : std::uint8_t { V4, V6 };

  // 0.0.0.0:0
  SocketAddr() = default;

  static SocketAddr v4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
  static SocketAddr v6(std::array<std::uint8_t, 16> bytes, std::uint16_t port,
                       std::uint32_t flowinfo = 0, std::uint32_t scope_id = 0);

  // Accepts "a.b.c.d:port", "[ipv6]:port" and "[ipv6%scope]:port" with a decimal scope id.
  static std::optional<SocketAddr> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  bool is_v6() const { return family_ == Family::V6; }
  // The four octets of an IPv4 address, in their written order.
  std::array<std::uint8_t, 4> v4_octets() const;
  // The sixteen bytes of an IPv6 address in network order; an IPv4 address gives its
  // IPv4-mapped form.
  std::array<std::uint8_t, 16> v6_bytes() const;
  // 0.0.0.0 or ::, the "any address" of a bind.
  bool is_unspecified() const;
  std::uint16_t port() const { return port_; }
  std::uint32_t flowinfo() const { return flowinfo_; }
  std::uint32_t scope_id() const { return scope_id_; }

  // "a.b.c.d:port", or "[" RFC 5952 text, "%scope" when the scope id is not zero, "]:port".
  std::string to_string() const;

  friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;

 private:
  Family family_ = Family::V4;
  // IPv4 uses the first four bytes; the rest stay zero so that comparison is well defined.
  std::array<std::uint8_t, 16> bytes_{};
  std::uint16_t port_ = 0;
  std::uint32_t flowinfo_ = 0;
  std::uint32_t scope_id_ = 0;
};

}  // namespace quillmere::base
