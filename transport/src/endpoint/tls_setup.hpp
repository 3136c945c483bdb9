#pragma once
// GnuTLS credentials shared by every connection of one QUIC endpoint.
//
// Both sides present the Node certificate. Neither side validates the peer's certificate (trust
// is decided above this layer from the certificate's fingerprint); TLS 1.3 itself still checks
// the CertificateVerify signature against the presented certificate's key, so a peer can only
// present a certificate whose private key it holds.
#include <gnutls/gnutls.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace quillmere::transport::quic {

// What an endpoint presents. The two switches exist for tests that must build a misbehaving
// peer; production code leaves them at their defaults.
struct Credentials {
  std::vector<std::uint8_t> cert_der;
  std::vector<std::uint8_t> key_pkcs8;
  // false: dial without presenting any client certificate.
  bool present_client_certificate = true;
  // true: accept a key that does not belong to the certificate (the handshake must then fail).
  bool skip_key_match_check = false;
};

class TlsSetup {
 public:
  // A failure carries GnuTLS's message.
  static std::expected<std::shared_ptr<TlsSetup>, std::string> create(const Credentials& creds);
  ~TlsSetup();
  TlsSetup(const TlsSetup&) = delete;
  TlsSetup& operator=(const TlsSetup&) = delete;

  // Prepares a fresh session for one QUIC connection; the caller still attaches it to ngtcp2.
  std::expected<gnutls_session_t, std::string> new_server_session() const;
  std::expected<gnutls_session_t, std::string> new_client_session(
      const std::string& server_name) const;

 private:
  TlsSetup() = default;
  gnutls_certificate_credentials_t server_cred_ = nullptr;
  gnutls_certificate_credentials_t client_cred_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

// The DER certificates the peer of an established session presented, in order (empty if none).
std::vector<std::vector<std::uint8_t>> peer_certificates(gnutls_session_t session);

}  // namespace quillmere::transport::quic
