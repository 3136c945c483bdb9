#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <quillmere/transport/identity.hpp>

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/json_write.hpp"

namespace quillmere::transport::endpoint {
namespace {

using Bytes = std::vector<std::uint8_t>;

Fingerprint fingerprint_of(std::initializer_list<std::uint8_t> head, std::uint8_t rest = 0) {
  Fingerprint f;
  f.bytes.fill(rest);
  std::copy(head.begin(), head.end(), f.bytes.begin());
  return f;
}

TEST(Fingerprint, TextForms) {
  const Fingerprint zero{};
  EXPECT_EQ(zero.hex(), std::string(64, '0'));
  EXPECT_EQ(zero.short_hex(), std::string(12, '0'));
  const auto f = fingerprint_of({0x0a, 0xff, 0x01, 0x20, 0x03, 0xb4, 0x55});
  EXPECT_EQ(f.hex().substr(0, 14), "0aff012003b455");
  EXPECT_EQ(f.hex().size(), 64u);
  EXPECT_EQ(f.short_hex(), "0aff012003b4");
  EXPECT_EQ(fmt::format("[{}]", f), "[" + f.hex() + "]");
  EXPECT_LT(fingerprint_of({0x01}, 0xff),
            fingerprint_of({0x80}, 0x00));  // unsigned, first byte first
}

TEST(VerificationCode, SymmetricZeroPaddedAndFixed) {
  Fingerprint ascending;
  for (std::size_t i = 0; i < 32; ++i) ascending.bytes[i] = static_cast<std::uint8_t>(i);
  const auto ones = fingerprint_of({}, 0xff);
  EXPECT_EQ(verification_code(ascending, ones), "243060");
  EXPECT_EQ(verification_code(ones, ascending), "243060");
  EXPECT_EQ(verification_code(ascending, ascending), "212469");
  const auto low = fingerprint_of({19});
  EXPECT_EQ(verification_code(low, ones), "068217");
  EXPECT_EQ(verification_code(ones, low), "068217");
}

// identity.json as earlier versions wrote it: written the same and read back.
TEST(StoredIdentity, PrettyFileForm) {
  const StoredIdentity stored{{48, 130, 1}, {}};
  const std::string file =
      "{\n  \"cert_der\": [\n    48,\n    130,\n    1\n  ],\n  \"key_pkcs8\": []\n}";
  EXPECT_EQ(base::json::write_pretty_json(stored), file);
  EXPECT_EQ(base::json::read_text<StoredIdentity>(file).value(), stored);
}

// The certificate of a new identity, read back from its DER bytes with GnuTLS.
TEST(CreateIdentity, CertificateProfile) {
  auto identity = create_identity();
  ASSERT_TRUE(identity.has_value()) << identity.error().text();

  gnutls_x509_crt_t crt = nullptr;
  ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
  std::unique_ptr<gnutls_x509_crt_int, void (*)(gnutls_x509_crt_t)> owner(crt,
                                                                          gnutls_x509_crt_deinit);
  gnutls_datum_t der{identity->cert_der.data(), static_cast<unsigned>(identity->cert_der.size())};
  ASSERT_EQ(gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER), 0);

  EXPECT_EQ(gnutls_x509_crt_get_version(crt), 3);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt), GNUTLS_SIGN_ECDSA_SHA256);
  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt, &bits), GNUTLS_PK_ECDSA);
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y), 0);
  EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);

  // Subject and issuer: exactly CN=quillmere, as a UTF8String (tag 0x0C after the OID 2.5.4.3).
  const Bytes name{0x30, 0x14, 0x31, 0x12, 0x30, 0x10, 0x06, 0x03, 0x55, 0x04, 0x03,
                   0x0C, 0x09, 'q',  'u',  'i',  'l',  'l',  'm',  'e',  'r',  'e'};
  gnutls_datum_t dn{};
  ASSERT_EQ(gnutls_x509_crt_get_raw_dn(crt, &dn), 0);
  EXPECT_EQ(Bytes(dn.data, dn.data + dn.size), name);
  gnutls_free(dn.data);
  ASSERT_EQ(gnutls_x509_crt_get_raw_issuer_dn(crt, &dn), 0);
  EXPECT_EQ(Bytes(dn.data, dn.data + dn.size), name);
  gnutls_free(dn.data);

  // Validity: UTCTime for 1975, GeneralizedTime for 4096.
  EXPECT_EQ(gnutls_x509_crt_get_activation_time(crt), 157766400);
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt), 67090118400);
  const std::string raw(identity->cert_der.begin(), identity->cert_der.end());
  EXPECT_NE(raw.find("\x17\x0d"
                     "750101000000Z"),
            std::string::npos);
  EXPECT_NE(raw.find("\x18\x0f"
                     "40960101000000Z"),
            std::string::npos);

  // One extension: subjectAltName, not critical, 127.0.0.1 then localhost.
  char oid[128];
  std::size_t oid_size = sizeof oid;
  unsigned critical = 1;
  ASSERT_EQ(gnutls_x509_crt_get_extension_info(crt, 0, oid, &oid_size, &critical), 0);
  EXPECT_STREQ(oid, "2.5.29.17");
  EXPECT_EQ(critical, 0u);
  oid_size = sizeof oid;
  EXPECT_EQ(gnutls_x509_crt_get_extension_info(crt, 1, oid, &oid_size, &critical),
            GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);
  char san[64];
  std::size_t san_size = sizeof san;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt, 0, san, &san_size, nullptr),
            GNUTLS_SAN_IPADDRESS);
  EXPECT_EQ(Bytes(san, san + san_size), (Bytes{127, 0, 0, 1}));
  san_size = sizeof san;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt, 1, san, &san_size, nullptr),
            GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(san, san_size), "localhost");

  // Serial: the first 20 bytes of SHA-256 over 0x04 || X || Y with the top bit cleared, written
  // without redundant leading zero bytes.
  Bytes point{0x04};
  auto append_coordinate = [&](const gnutls_datum_t& d) {
    Bytes c(d.data, d.data + d.size);
    while (c.size() > 32 && c.front() == 0) c.erase(c.begin());
    point.insert(point.end(), 32 - c.size(), 0);
    point.insert(point.end(), c.begin(), c.end());
  };
  append_coordinate(x);
  append_coordinate(y);
  gnutls_free(x.data);
  gnutls_free(y.data);
  const auto digest = sha256::digest(point);
  Bytes expected(digest.begin(), digest.begin() + 20);
  expected[0] &= 0x7f;
  while (expected.size() > 1 && expected[0] == 0 && expected[1] < 0x80)
    expected.erase(expected.begin());
  unsigned char serial[40];
  std::size_t serial_size = sizeof serial;
  ASSERT_EQ(gnutls_x509_crt_get_serial(crt, serial, &serial_size), 0);
  EXPECT_EQ(Bytes(serial, serial + serial_size), expected);

  // Self-signed by its own key, and the key is a PKCS#8 document GnuTLS reads back.
  unsigned verify = 1;
  EXPECT_EQ(gnutls_x509_crt_verify(crt, &crt, 1, GNUTLS_VERIFY_ALLOW_BROKEN, &verify), 0);
  EXPECT_EQ(verify & ~unsigned(GNUTLS_CERT_INSECURE_ALGORITHM), 0u);
  EXPECT_TRUE(build_configs(identity->cert_der, identity->key_pkcs8).has_value());

  auto other = create_identity();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->cert_der, identity->cert_der);
  auto mismatched = build_configs(identity->cert_der, other->key_pkcs8);
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_EQ(mismatched.error().kind(), transport::TransportError::Kind::Tls);
}

// A connection that only presents a chain.
class PresentingConnection final : public transport::Connection {
 public:
  explicit PresentingConnection(std::vector<Bytes> chain) : chain_(std::move(chain)) {}
  asio::awaitable<transport::Result<transport::BiStream>> open_bi() override {
    co_return std::unexpected(none());
  }
  asio::awaitable<transport::Result<transport::BiStream>> accept_bi() override {
    co_return std::unexpected(none());
  }
  asio::awaitable<transport::Result<std::unique_ptr<transport::SendStream>>> open_uni() override {
    co_return std::unexpected(none());
  }
  asio::awaitable<transport::Result<std::unique_ptr<transport::RecvStream>>> accept_uni() override {
    co_return std::unexpected(none());
  }
  std::vector<Bytes> peer_certificates() const override { return chain_; }
  base::SocketAddr remote_address() const override { return {}; }
  void close(std::uint64_t, std::string_view) override {}
  std::optional<transport::CloseInfo> close_reason() const override { return std::nullopt; }
  asio::awaitable<transport::CloseInfo> closed() override { co_return transport::CloseInfo{}; }

 private:
  static transport::TransportError none() { return transport::TransportError::other("no streams"); }
  std::vector<Bytes> chain_;
};

TEST(PeerFingerprint, FirstCertificateOrNothing) {
  EXPECT_EQ(peer_fingerprint(PresentingConnection({})), std::nullopt);
  const Bytes first{1, 2, 3}, second{4, 5};
  EXPECT_EQ(peer_fingerprint(PresentingConnection({first, second})),
            Fingerprint::of_certificate(first));
  // SHA-256 of the bytes 01 02 03.
  EXPECT_EQ(Fingerprint::of_certificate(first).hex(),
            "039058c6f2c0cb492c533b0a4d14ef77cc0f78abccced5287d84a1a2011cfb81");
}

}  // namespace
}  // namespace quillmere::transport::endpoint
