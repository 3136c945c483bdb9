#pragma once
// The Node's certificate identity: its self-signed certificate and key in identity.json, the
// Fingerprint that names a Node (SHA-256 of the certificate's DER bytes), the Fingerprint of a
// connected peer, and the six-digit join verification code both sides of a join request show.

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <quillmere/base/record.hpp>
#include <quillmere/transport/transport.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::transport::sha256 {

using Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of `bytes`; cannot fail.
Digest digest(std::span<const std::uint8_t> bytes);

}  // namespace quillmere::transport::sha256

namespace quillmere::transport::endpoint {

using transport::NodeIdentity;
using transport::Result;

struct Fingerprint {
  std::array<std::uint8_t, 32> bytes{};

  static Fingerprint of_certificate(std::span<const std::uint8_t> der) {
    return {sha256::digest(der)};
  }

  // 64 lowercase hexadecimal digits; also what formatting a Fingerprint writes.
  std::string hex() const;
  // The first 6 bytes the same way: 12 digits, for log events and join status.
  std::string short_hex() const;

  // Unsigned byte order, first byte first.
  friend auto operator<=>(const Fingerprint&, const Fingerprint&) = default;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// The content of identity.json, written and read from its description.
struct StoredIdentity {
  std::vector<std::uint8_t> cert_der;
  std::vector<std::uint8_t> key_pkcs8;

  friend bool operator==(const StoredIdentity&, const StoredIdentity&) = default;
};

constexpr auto describe(base::record::Tag<StoredIdentity>) {
  return base::record::fields<StoredIdentity>(
      "StoredIdentity", base::record::required("cert_der", &StoredIdentity::cert_der),
      base::record::required("key_pkcs8", &StoredIdentity::key_pkcs8));
}

// Checks that GnuTLS takes the certificate and the PKCS#8 key as a pair (a key of another
// certificate is refused) and returns the identity the endpoint binds with; a refusal is a Tls
// failure with GnuTLS's message.
[[nodiscard]] Result<NodeIdentity> build_configs(std::span<const std::uint8_t> cert_der,
                                                 std::span<const std::uint8_t> key_pkcs8);

// A new self-signed identity: an ECDSA P-256 key from the strong random source and a certificate
// signed with it (ecdsa-with-SHA256), X.509 v3, subject and issuer CN "quillmere" (UTF8String),
// serial the first 20 bytes of SHA-256 of the raw public point with its top bit cleared, valid from
// 1975-01-01 to 4096-01-01, and one extension: subjectAltName, not critical, 127.0.0.1 then
// "localhost".
[[nodiscard]] Result<NodeIdentity> create_identity();

// Loads the identity from `path`, or creates one and stores it there when no file exists. A file
// that exists is never replaced: when it cannot be read, is refused as a stored file (a link, a
// FIFO, a device or folder in its place, another user's file, one that others can read or write,
// larger than 64 KiB, or a data folder others can change), is not a valid identity, or holds a
// pair GnuTLS refuses, the Node does not start (Tls failure naming the file). A new file is
// written with mode 0600 through an exclusively created temporary sibling with an unguessable
// name, its folder created with mode 0700.
[[nodiscard]] Result<NodeIdentity> load_or_create_identity(const std::filesystem::path& path);

// The Fingerprint of the first certificate the peer presented; nothing when it presented none.
std::optional<Fingerprint> peer_fingerprint(const transport::Connection& connection);

// Six decimal digits that both Nodes compute alike whatever the order of the arguments.
std::string verification_code(const Fingerprint& a, const Fingerprint& b);

}  // namespace quillmere::transport::endpoint

template <>
struct fmt::formatter<quillmere::transport::endpoint::Fingerprint>
    : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const quillmere::transport::endpoint::Fingerprint& f, Context& ctx) const {
    auto out = ctx.out();
    constexpr char digits[] = "0123456789abcdef";
    for (std::uint8_t b : f.bytes) {
      *out++ = digits[b >> 4];
      *out++ = digits[b & 0x0f];
    }
    return out;
  }
};
