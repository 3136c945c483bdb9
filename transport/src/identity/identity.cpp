#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <quillmere/base/storage.hpp>
#include <quillmere/transport/identity.hpp>

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/json_write.hpp"

namespace quillmere::transport::sha256 {

Digest digest(std::span<const std::uint8_t> bytes) {
  Digest out{};
  // SHA-256 over memory cannot fail once GnuTLS is loaded.
  gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), out.data());
  return out;
}

}  // namespace quillmere::transport::sha256

namespace quillmere::transport::endpoint {
namespace {

using transport::TransportError;

// The fixed 30-byte label of the join verification code; the same on every Node.
constexpr std::string_view VERIFICATION_LABEL = "quillmere join verification v1";
static_assert(VERIFICATION_LABEL.size() == 30);

struct CrtDeleter {
  void operator()(gnutls_x509_crt_int* p) const { gnutls_x509_crt_deinit(p); }
};
struct PrivkeyDeleter {
  void operator()(gnutls_x509_privkey_int* p) const { gnutls_x509_privkey_deinit(p); }
};
struct PubkeyDeleter {
  void operator()(gnutls_pubkey_st* p) const { gnutls_pubkey_deinit(p); }
};
struct CredentialsDeleter {
  void operator()(gnutls_certificate_credentials_st* p) const {
    gnutls_certificate_free_credentials(p);
  }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;
using Privkey = std::unique_ptr<gnutls_x509_privkey_int, PrivkeyDeleter>;
using Pubkey = std::unique_ptr<gnutls_pubkey_st, PubkeyDeleter>;
using Credentials = std::unique_ptr<gnutls_certificate_credentials_st, CredentialsDeleter>;

// Owns what GnuTLS allocated into a datum.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() { gnutls_free(d.data); }
  std::vector<std::uint8_t> bytes() const { return {d.data, d.data + d.size}; }
};

gnutls_datum_t view(std::span<const std::uint8_t> bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

TransportError gnutls_failure(std::string_view what, int rv) {
  return TransportError::tls(fmt::format("{}: {}", what, gnutls_strerror(rv)));
}

// The uncompressed P-256 point (0x04, X, Y) of the key: the last 65 bytes of its
// SubjectPublicKeyInfo, whose length for this curve is fixed.
std::expected<std::array<std::uint8_t, 65>, TransportError> raw_public_point(
    gnutls_x509_privkey_t key) {
  gnutls_pubkey_t pub_raw = nullptr;
  if (int rv = gnutls_pubkey_init(&pub_raw); rv < 0)
    return std::unexpected(gnutls_failure("public key", rv));
  Pubkey pub(pub_raw);
  gnutls_privkey_t abstract_raw = nullptr;
  if (int rv = gnutls_privkey_init(&abstract_raw); rv < 0)
    return std::unexpected(gnutls_failure("private key", rv));
  std::unique_ptr<gnutls_privkey_st, void (*)(gnutls_privkey_t)> abstract(abstract_raw,
                                                                          gnutls_privkey_deinit);
  if (int rv = gnutls_privkey_import_x509(abstract.get(), key, 0); rv < 0) {
    return std::unexpected(gnutls_failure("private key", rv));
  }
  if (int rv = gnutls_pubkey_import_privkey(pub.get(), abstract.get(), 0, 0); rv < 0) {
    return std::unexpected(gnutls_failure("public key", rv));
  }
  Datum spki;
  if (int rv = gnutls_pubkey_export2(pub.get(), GNUTLS_X509_FMT_DER, &spki.d); rv < 0) {
    return std::unexpected(gnutls_failure("public key", rv));
  }
  constexpr std::size_t P256_SPKI_BYTES = 91;
  if (spki.d.size != P256_SPKI_BYTES || spki.d.data[P256_SPKI_BYTES - 65] != 0x04) {
    return std::unexpected(TransportError::tls("public key: not an uncompressed P-256 point"));
  }
  std::array<std::uint8_t, 65> point{};
  std::memcpy(point.data(), spki.d.data + (P256_SPKI_BYTES - 65), 65);
  return point;
}

std::int64_t utc_seconds(int year) {
  using namespace std::chrono;
  return duration_cast<seconds>(sys_days{std::chrono::year{year} / January / 1}.time_since_epoch())
      .count();
}

// Whether the text is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    constexpr std::uint32_t min_for[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min_for[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// identity.json holds the private key in the clear: only its owner may read it. A real file is
// about 5 KB.
constexpr base::storage::StoredFileRules identity_file_rules{.max_bytes = 64 * 1024,
                                                             .owner_only = true};

}  // namespace

std::string Fingerprint::hex() const { return fmt::format("{}", *this); }

std::string Fingerprint::short_hex() const {
  std::string full = hex();
  full.resize(12);
  return full;
}

Result<NodeIdentity> build_configs(std::span<const std::uint8_t> cert_der,
                                   std::span<const std::uint8_t> key_pkcs8) {
  gnutls_x509_crt_t crt_raw = nullptr;
  if (int rv = gnutls_x509_crt_init(&crt_raw); rv < 0)
    return std::unexpected(gnutls_failure("certificate", rv));
  Crt crt(crt_raw);
  const auto cert_view = view(cert_der);
  if (int rv = gnutls_x509_crt_import(crt.get(), &cert_view, GNUTLS_X509_FMT_DER); rv < 0) {
    return std::unexpected(gnutls_failure("certificate", rv));
  }
  gnutls_x509_privkey_t key_raw = nullptr;
  if (int rv = gnutls_x509_privkey_init(&key_raw); rv < 0)
    return std::unexpected(gnutls_failure("private key", rv));
  Privkey key(key_raw);
  const auto key_view = view(key_pkcs8);
  if (int rv = gnutls_x509_privkey_import_pkcs8(key.get(), &key_view, GNUTLS_X509_FMT_DER, nullptr,
                                                GNUTLS_PKCS_PLAIN);
      rv < 0) {
    return std::unexpected(gnutls_failure("private key", rv));
  }
  // Setting the pair on credentials is where GnuTLS checks that the key belongs to the
  // certificate, the same check the endpoint's own credentials go through at bind.
  gnutls_certificate_credentials_t cred_raw = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&cred_raw); rv < 0) {
    return std::unexpected(gnutls_failure("credentials", rv));
  }
  Credentials cred(cred_raw);
  gnutls_x509_crt_t chain[] = {crt.get()};
  if (int rv = gnutls_certificate_set_x509_key(cred.get(), chain, 1, key.get()); rv < 0) {
    return std::unexpected(gnutls_failure("certificate and key", rv));
  }
  return NodeIdentity{{cert_der.begin(), cert_der.end()}, {key_pkcs8.begin(), key_pkcs8.end()}};
}

Result<NodeIdentity> create_identity() {
  gnutls_x509_privkey_t key_raw = nullptr;
  if (int rv = gnutls_x509_privkey_init(&key_raw); rv < 0)
    return std::unexpected(gnutls_failure("private key", rv));
  Privkey key(key_raw);
  if (int rv = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rv < 0) {
    return std::unexpected(gnutls_failure("key generation", rv));
  }

  gnutls_x509_crt_t crt_raw = nullptr;
  if (int rv = gnutls_x509_crt_init(&crt_raw); rv < 0)
    return std::unexpected(gnutls_failure("certificate", rv));
  Crt crt(crt_raw);

  auto point = raw_public_point(key.get());
  if (!point) return std::unexpected(std::move(point.error()));
  const auto digest = sha256::digest(*point);
  std::array<std::uint8_t, 20> serial{};
  std::memcpy(serial.data(), digest.data(), serial.size());
  serial[0] &= 0x7F;  // a positive INTEGER; GnuTLS writes it in minimal form

  // The commonName value as DER: a UTF8String (tag 0x0C), which GnuTLS would otherwise write as a
  // PrintableString.
  static constexpr std::array<std::uint8_t, 11> COMMON_NAME_DER{0x0C, 9,   'q', 'u', 'i', 'l',
                                                                'l',  'm', 'e', 'r', 'e'};
  static constexpr std::string_view DNS_NAME = "localhost";
  static constexpr std::array<std::uint8_t, 4> LOOPBACK{127, 0, 0, 1};
  // Trust comes from the fingerprint, never from dates: the validity covers any clock a machine may
  // be set to, so that no handshake fails on a wrong date.
  int rv = gnutls_x509_crt_set_version(crt.get(), 3);
  if (rv >= 0) rv = gnutls_x509_crt_set_key(crt.get(), key.get());
  if (rv >= 0) rv = gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size());
  if (rv >= 0)
    rv = gnutls_x509_crt_set_activation_time(crt.get(), static_cast<time_t>(utc_seconds(1975)));
  if (rv >= 0)
    rv = gnutls_x509_crt_set_expiration_time(crt.get(), static_cast<time_t>(utc_seconds(4096)));
  if (rv >= 0) {
    rv = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 1,
                                       COMMON_NAME_DER.data(),
                                       static_cast<unsigned>(COMMON_NAME_DER.size()));
  }
  if (rv >= 0) {
    rv = gnutls_x509_crt_set_issuer_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 1,
                                              COMMON_NAME_DER.data(),
                                              static_cast<unsigned>(COMMON_NAME_DER.size()));
  }
  if (rv >= 0) {
    rv = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_IPADDRESS, LOOPBACK.data(),
                                              LOOPBACK.size(), GNUTLS_FSAN_APPEND);
  }
  if (rv >= 0) {
    rv = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, DNS_NAME.data(),
                                              static_cast<unsigned>(DNS_NAME.size()),
                                              GNUTLS_FSAN_APPEND);
  }
  if (rv < 0) return std::unexpected(gnutls_failure("certificate", rv));
  if (rv = gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0); rv < 0) {
    return std::unexpected(gnutls_failure("signing", rv));
  }

  Datum cert_der, key_der;
  if (rv = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &cert_der.d); rv < 0) {
    return std::unexpected(gnutls_failure("certificate", rv));
  }
  if (rv = gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_DER, nullptr,
                                             GNUTLS_PKCS_PLAIN, &key_der.d);
      rv < 0) {
    return std::unexpected(gnutls_failure("private key", rv));
  }
  return build_configs(cert_der.bytes(), key_der.bytes());
}

Result<NodeIdentity> load_or_create_identity(const std::filesystem::path& path) {
  // Anything but a missing file (a link, a FIFO, a file of another user, one that cannot be
  // read) fails: an existing identity must never be replaced.
  auto text = base::storage::read_stored_file(path, identity_file_rules);
  if (!text) return std::unexpected(TransportError::tls(text.error().text()));
  if (*text) {
    // Every failure of an existing file names it.
    auto in_file = [&](std::string detail) {
      return std::unexpected(TransportError::tls(fmt::format("{} ({})", detail, path.string())));
    };
    if (!valid_utf8(**text)) return in_file("identity file: stream did not contain valid UTF-8");
    auto stored = base::json::read_text<StoredIdentity>(**text, base::json::Nesting::Stored);
    if (!stored) return in_file("identity file: " + stored.error().text());
    auto built = build_configs(stored->cert_der, stored->key_pkcs8);
    if (!built) return in_file(built.error().detail());
    return built;
  }

  auto identity = create_identity();
  if (!identity) return identity;
  const std::string content =
      base::json::write_pretty_json(StoredIdentity{identity->cert_der, identity->key_pkcs8});
  if (auto written = base::storage::write_atomically(path, content); !written) {
    return std::unexpected(TransportError::tls(written.error().text()));
  }
  return identity;
}

std::optional<Fingerprint> peer_fingerprint(const transport::Connection& connection) {
  const auto chain = connection.peer_certificates();
  if (chain.empty()) return std::nullopt;
  return Fingerprint::of_certificate(chain.front());
}

std::string verification_code(const Fingerprint& a, const Fingerprint& b) {
  // In sorted order, so that both Nodes show the same code whichever of them computes it.
  const Fingerprint& first = b < a ? b : a;
  const Fingerprint& second = b < a ? a : b;
  std::array<std::uint8_t, VERIFICATION_LABEL.size() + 64> input{};
  std::memcpy(input.data(), VERIFICATION_LABEL.data(), VERIFICATION_LABEL.size());
  std::memcpy(input.data() + VERIFICATION_LABEL.size(), first.bytes.data(), 32);
  std::memcpy(input.data() + VERIFICATION_LABEL.size() + 32, second.bytes.data(), 32);
  const auto digest = sha256::digest(input);
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[static_cast<std::size_t>(i)];
  return fmt::format("{:06}", value % 1'000'000);
}

}  // namespace quillmere::transport::endpoint
