#include "quillmere/base/socket_addr.hpp"

#include <charconv>
#include <cstring>

#include "quillmere/base/socket_api.hpp"

namespace quillmere::base {

namespace {

template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

void append_hex16(std::string& out, unsigned v) {
  char buf[8];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  (void)ec;
  out.append(buf, p);
}

void append_v4(std::string& out, const std::uint8_t* o) {
  for (int i = 0; i < 4; ++i) {
    if (i) out.push_back('.');
    out += std::to_string(o[i]);
  }
}

// RFC 5952: lowercase hex without leading zeros, the longest run of two or more zero groups
// (the first of equal runs) shortened to "::", and the IPv4-mapped form as ::ffff:a.b.c.d.
void append_v6(std::string& out, const std::array<std::uint8_t, 16>& b) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];

  bool mapped = true;
  for (int i = 0; i < 5; ++i) mapped = mapped && groups[i] == 0;
  if (mapped && groups[5] == 0xffff) {
    out += "::ffff:";
    append_v4(out, b.data() + 12);
    return;
  }

  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;

  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (i > 0 && i != best + best_len) out.push_back(':');
    append_hex16(out, groups[i]);
  }
}

}  // namespace

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
  SocketAddr a;
  a.family_ = Family::V4;
  std::memcpy(a.bytes_.data(), octets.data(), 4);
  a.port_ = port;
  return a;
}

SocketAddr SocketAddr::v6(std::array<std::uint8_t, 16> bytes, std::uint16_t port,
                          std::uint32_t flowinfo, std::uint32_t scope_id) {
  SocketAddr a;
  a.family_ = Family::V6;
  a.bytes_ = bytes;
  a.port_ = port;
  a.flowinfo_ = flowinfo;
  a.scope_id_ = scope_id;
  return a;
}

std::array<std::uint8_t, 4> SocketAddr::v4_octets() const {
  return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
}

bool SocketAddr::is_unspecified() const {
  if (is_v4()) return v4_octets() == std::array<std::uint8_t, 4>{};
  return bytes_ == std::array<std::uint8_t, 16>{};
}

std::array<std::uint8_t, 16> SocketAddr::v6_bytes() const {
  if (family_ == Family::V6) return bytes_;
  std::array<std::uint8_t, 16> m{};
  m[10] = 0xff;
  m[11] = 0xff;
  std::memcpy(m.data() + 12, bytes_.data(), 4);
  return m;
}

std::string SocketAddr::to_string() const {
  std::string out;
  out.reserve(58);
  if (family_ == Family::V4) {
    append_v4(out, bytes_.data());
  } else {
    out.push_back('[');
    append_v6(out, bytes_);
    if (scope_id_ != 0) {
      out.push_back('%');
      out += std::to_string(scope_id_);
    }
    out.push_back(']');
  }
  out.push_back(':');
  out += std::to_string(port_);
  return out;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_decimal<std::uint16_t>(text.substr(colon + 1));
  if (!port) return std::nullopt;
  auto host = text.substr(0, colon);

  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    std::uint32_t scope = 0;
    if (auto pct = host.find('%'); pct != std::string_view::npos) {
      auto s = parse_decimal<std::uint32_t>(host.substr(pct + 1));
      if (!s) return std::nullopt;
      scope = *s;
      host = host.substr(0, pct);
    }
    if (host.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    std::string h(host);
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, h.c_str(), bytes.data()) != 1) return std::nullopt;
    return v6(bytes, *port, 0, scope);
  }

  if (host.size() >= INET_ADDRSTRLEN) return std::nullopt;
  std::string h(host);
  std::array<std::uint8_t, 4> octets{};
  if (inet_pton(AF_INET, h.c_str(), octets.data()) != 1) return std::nullopt;
  return v4(octets, *port);
}

}  // namespace quillmere::base
