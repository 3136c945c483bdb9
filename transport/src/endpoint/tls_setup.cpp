#include "endpoint/tls_setup.hpp"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace quillmere::transport::quic {
namespace {

// TLS 1.3 only (QUIC carries nothing else); the middlebox compatibility mode has no place in QUIC.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

std::string gnutls_message(int rv) { return gnutls_strerror(rv); }

// Accepts every certificate: no chain, issuer, name, date or usage check. The handshake
// signature is verified by TLS regardless of this function. Node certificates are self-made and
// trusted by their fingerprint, which the mesh compares with its members' once connected.
int accept_any_certificate(gnutls_session_t) { return 0; }

// A QUIC client must send its transport parameters in its ClientHello. Without them ngtcp2 would go
// on with no negotiated version and no limits of the peer (an assertion ends the process where
// ngtcp2 keeps its assertions); the handshake ends here with the alert missing_extension instead.
int require_transport_parameters(gnutls_session_t session, unsigned int htype, unsigned int when,
                                 unsigned int incoming, const gnutls_datum_t*) {
  if (htype != GNUTLS_HANDSHAKE_CLIENT_HELLO || when != GNUTLS_HOOK_POST || !incoming) return 0;
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  ngtcp2_conn* conn = ref ? ref->get_conn(ref) : nullptr;
  if (!conn || !ngtcp2_conn_get_remote_transport_params(conn)) return GNUTLS_E_MISSING_EXTENSION;
  return 0;
}

gnutls_datum_t datum(const std::vector<std::uint8_t>& bytes) {
  return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()),
                        static_cast<unsigned int>(bytes.size())};
}

std::expected<void, std::string> load_key_pair(gnutls_certificate_credentials_t cred,
                                               const Credentials& creds) {
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_privkey_t key = nullptr;
  auto cleanup = [&] {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  };
  auto cert_datum = datum(creds.cert_der);
  auto key_datum = datum(creds.key_pkcs8);
  int rv = gnutls_x509_crt_init(&crt);
  if (rv == 0) rv = gnutls_x509_crt_import(crt, &cert_datum, GNUTLS_X509_FMT_DER);
  if (rv < 0) {
    cleanup();
    return std::unexpected("certificate: " + gnutls_message(rv));
  }
  rv = gnutls_x509_privkey_init(&key);
  if (rv == 0)
    rv = gnutls_x509_privkey_import_pkcs8(key, &key_datum, GNUTLS_X509_FMT_DER, nullptr,
                                          GNUTLS_PKCS_PLAIN);
  if (rv < 0) {
    cleanup();
    return std::unexpected("private key: " + gnutls_message(rv));
  }
  if (creds.skip_key_match_check)
    gnutls_certificate_set_flags(cred, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  rv = gnutls_certificate_set_x509_key(cred, &crt, 1, key);
  cleanup();
  if (rv < 0) return std::unexpected(gnutls_message(rv));
  return {};
}

}  // namespace

std::expected<std::shared_ptr<TlsSetup>, std::string> TlsSetup::create(const Credentials& creds) {
  std::shared_ptr<TlsSetup> setup(new TlsSetup());
  int rv = gnutls_certificate_allocate_credentials(&setup->server_cred_);
  if (rv < 0) return std::unexpected(gnutls_message(rv));
  rv = gnutls_certificate_allocate_credentials(&setup->client_cred_);
  if (rv < 0) return std::unexpected(gnutls_message(rv));
  gnutls_certificate_set_verify_function(setup->server_cred_, accept_any_certificate);
  gnutls_certificate_set_verify_function(setup->client_cred_, accept_any_certificate);

  if (auto r = load_key_pair(setup->server_cred_, creds); !r) return std::unexpected(r.error());
  if (creds.present_client_certificate) {
    if (auto r = load_key_pair(setup->client_cred_, creds); !r) return std::unexpected(r.error());
  }
  const char* err_pos = nullptr;
  rv = gnutls_priority_init(&setup->priority_, kPriority, &err_pos);
  if (rv < 0) return std::unexpected(gnutls_message(rv));
  return setup;
}

TlsSetup::~TlsSetup() {
  if (priority_) gnutls_priority_deinit(priority_);
  if (server_cred_) gnutls_certificate_free_credentials(server_cred_);
  if (client_cred_) gnutls_certificate_free_credentials(client_cred_);
}

std::expected<gnutls_session_t, std::string> TlsSetup::new_server_session() const {
  gnutls_session_t session = nullptr;
  // No tickets: every handshake presents the certificate again, so the fingerprint of a
  // connection is always known.
  int rv = gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_TICKETS | GNUTLS_NO_AUTO_SEND_TICKET |
                                     GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return std::unexpected(gnutls_message(rv));
  auto fail = [&](int code) -> std::expected<gnutls_session_t, std::string> {
    gnutls_deinit(session);
    return std::unexpected(gnutls_message(code));
  };
  if (ngtcp2_crypto_gnutls_configure_server_session(session) != 0)
    return fail(GNUTLS_E_INTERNAL_ERROR);
  if ((rv = gnutls_priority_set(session, priority_)) < 0) return fail(rv);
  if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, server_cred_)) < 0)
    return fail(rv);
  // Ask every client for its certificate, but let one without a certificate finish the handshake.
  gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUEST);
  gnutls_certificate_send_x509_rdn_sequence(session, 1);
  gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                     require_transport_parameters);
  return session;
}

std::expected<gnutls_session_t, std::string> TlsSetup::new_client_session(
    const std::string& server_name) const {
  gnutls_session_t session = nullptr;
  int rv = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return std::unexpected(gnutls_message(rv));
  auto fail = [&](int code) -> std::expected<gnutls_session_t, std::string> {
    gnutls_deinit(session);
    return std::unexpected(gnutls_message(code));
  };
  if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0)
    return fail(GNUTLS_E_INTERNAL_ERROR);
  if ((rv = gnutls_priority_set(session, priority_)) < 0) return fail(rv);
  if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, client_cred_)) < 0)
    return fail(rv);
  if ((rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(),
                                   server_name.size())) < 0)
    return fail(rv);
  return session;
}

std::vector<std::vector<std::uint8_t>> peer_certificates(gnutls_session_t session) {
  std::vector<std::vector<std::uint8_t>> chain;
  unsigned int count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs) return chain;
  for (unsigned int i = 0; i < count; ++i)
    chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  return chain;
}

}  // namespace quillmere::transport::quic
