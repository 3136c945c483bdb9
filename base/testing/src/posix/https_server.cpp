#include "quillmere/base/testing/https_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <stdexcept>

namespace quillmere::base::testing {
namespace {

void check(int rc, const char* step) {
  if (rc < 0) throw std::runtime_error(std::string(step) + ": " + gnutls_strerror(rc));
}

// The PEM text of a key or certificate.
template <class T>
std::string export_pem(int (*export_to)(T, gnutls_x509_crt_fmt_t, gnutls_datum_t*), T object) {
  gnutls_datum_t out{};
  check(export_to(object, GNUTLS_X509_FMT_PEM, &out), "export");
  std::string pem(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

struct Key {
  gnutls_x509_privkey_t key = nullptr;
  Key() {
    check(gnutls_x509_privkey_init(&key), "key init");
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                       GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "key generate");
  }
  ~Key() { gnutls_x509_privkey_deinit(key); }
  std::string pem() const { return export_pem(gnutls_x509_privkey_export2, key); }
};

struct Certificate {
  gnutls_x509_crt_t crt = nullptr;
  Certificate(const Key& key, const char* name, unsigned serial) {
    check(gnutls_x509_crt_init(&crt), "crt init");
    check(gnutls_x509_crt_set_version(crt, 3), "version");
    const unsigned char serial_bytes[] = {static_cast<unsigned char>(serial)};
    check(gnutls_x509_crt_set_serial(crt, serial_bytes, sizeof serial_bytes), "serial");
    const std::time_t now = std::time(nullptr);
    check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation");
    check(gnutls_x509_crt_set_expiration_time(crt, now + 86400), "expiration");
    check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name,
                                        std::char_traits<char>::length(name)),
          "name");
    check(gnutls_x509_crt_set_key(crt, key.key), "set key");
  }
  ~Certificate() { gnutls_x509_crt_deinit(crt); }
  std::string pem() const { return export_pem(gnutls_x509_crt_export2, crt); }
};

}  // namespace

TestCertificates TestCertificates::make() {
  Key ca_key;
  Certificate ca(ca_key, "Quillmere test authority", 1);
  check(gnutls_x509_crt_set_basic_constraints(ca.crt, 1, -1), "ca constraints");
  check(gnutls_x509_crt_set_key_usage(ca.crt, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN),
        "ca usage");
  unsigned char id[64];
  std::size_t id_size = sizeof id;
  check(gnutls_x509_crt_get_key_id(ca.crt, 0, id, &id_size), "ca key id");
  check(gnutls_x509_crt_set_subject_key_id(ca.crt, id, id_size), "ca subject key id");
  check(gnutls_x509_crt_sign2(ca.crt, ca.crt, ca_key.key, GNUTLS_DIG_SHA256, 0), "ca sign");

  Key server_key;
  Certificate server(server_key, "127.0.0.1", 2);
  check(gnutls_x509_crt_set_basic_constraints(server.crt, 0, -1), "server constraints");
  check(gnutls_x509_crt_set_key_usage(server.crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "server usage");
  check(gnutls_x509_crt_set_key_purpose_oid(server.crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
  const unsigned char loopback[] = {127, 0, 0, 1};
  check(gnutls_x509_crt_set_subject_alt_name(server.crt, GNUTLS_SAN_IPADDRESS, loopback,
                                             sizeof loopback, GNUTLS_FSAN_SET),
        "address");
  check(gnutls_x509_crt_set_subject_alt_name(server.crt, GNUTLS_SAN_DNSNAME, "localhost", 9,
                                             GNUTLS_FSAN_APPEND),
        "host name");
  check(gnutls_x509_crt_set_authority_key_id(server.crt, id, id_size), "authority key id");
  check(gnutls_x509_crt_sign2(server.crt, ca.crt, ca_key.key, GNUTLS_DIG_SHA256, 0), "server sign");
  return {ca.pem(), server.pem(), server_key.pem()};
}

HttpsServer::HttpsServer(const TestCertificates& certificates, Reply reply)
    : reply_(std::move(reply)) {
  gnutls_certificate_credentials_t creds = nullptr;
  check(gnutls_certificate_allocate_credentials(&creds), "credentials");
  credentials_ = creds;
  const gnutls_datum_t cert{
      reinterpret_cast<unsigned char*>(const_cast<char*>(certificates.server_cert_pem.data())),
      static_cast<unsigned>(certificates.server_cert_pem.size())};
  const gnutls_datum_t key{
      reinterpret_cast<unsigned char*>(const_cast<char*>(certificates.server_key_pem.data())),
      static_cast<unsigned>(certificates.server_key_pem.size())};
  check(gnutls_certificate_set_x509_key_mem(creds, &cert, &key, GNUTLS_X509_FMT_PEM), "server key");

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0)
    throw std::runtime_error("could not listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
  (void)!::write(stop_pipe_[1], "x", 1);
  thread_.join();
  ::close(listener_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(credentials_));
}

std::string HttpsServer::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> HttpsServer::bodies() const {
  std::lock_guard lock(mutex_);
  return bodies_;
}

std::vector<std::string> HttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string HttpsServer::response(int status, const std::string& reason, const std::string& body,
                                  const std::string& headers) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         headers + "\r\n" + body;
}

void HttpsServer::serve() {
  while (true) {
    pollfd fds[] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    serve_connection(fd);
    ::close(fd);
  }
}

void HttpsServer::serve_connection(int fd) {
  gnutls_session_t session = nullptr;
  // A client that hangs up early (an answer it found too large) must not raise SIGPIPE here.
  gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_SIGNAL);
  gnutls_set_default_priority(session);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE,
                         static_cast<gnutls_certificate_credentials_t>(credentials_));
  gnutls_transport_set_int(session, fd);
  gnutls_handshake_set_timeout(session, 10'000);
  int rc = 0;
  do {
    rc = gnutls_handshake(session);
  } while (rc < 0 && !gnutls_error_is_fatal(rc));
  std::string head;
  while (rc >= 0 && head.find("\r\n\r\n") == std::string::npos) {
    char buffer[4096];
    const auto n = gnutls_record_recv(session, buffer, sizeof buffer);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n <= 0) {
      rc = -1;
      break;
    }
    head.append(buffer, static_cast<std::size_t>(n));
  }
  if (rc >= 0) {
    std::string body = head.substr(head.find("\r\n\r\n") + 4);
    head.resize(head.find("\r\n\r\n"));
    // A request with a body: read as much as its Content-Length says.
    std::size_t length = 0;
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::stoul(lower.substr(at + 17));
    while (body.size() < length) {
      char buffer[4096];
      const auto n = gnutls_record_recv(session, buffer, sizeof buffer);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) break;
      body.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head);
      bodies_.push_back(body);
    }
    if (auto answer = reply_(head)) {
      std::size_t sent = 0;
      while (sent < answer->size()) {
        const auto n = gnutls_record_send(session, answer->data() + sent, answer->size() - sent);
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
        if (n < 0) break;
        sent += static_cast<std::size_t>(n);
      }
      gnutls_bye(session, GNUTLS_SHUT_WR);
    } else {
      // Stall: hold the connection until the client gives up or the server stops.
      pollfd fds[] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      while (::poll(fds, 2, -1) >= 0 && !fds[1].revents) {
        char buffer[256];
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
      }
    }
  }
  gnutls_deinit(session);
}

}  // namespace quillmere::base::testing
