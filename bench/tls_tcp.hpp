#pragma once
// TLS 1.3 over TCP on 127.0.0.1 (GnuTLS, blocking sockets, TCP_NODELAY), the reference line of
// the benchmarks that measure our QUIC: a peer on its own thread that answers each message with
// what its handler gives, and a client. Both present a certificate and ask for the other's.
// Messages are a 4-byte big-endian length and that many bytes.

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quillmere/transport/identity.hpp"

namespace quillmere::bench_tls {

inline constexpr const char* priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

inline void check_tls(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

inline gnutls_certificate_credentials_t credentials(const transport::NodeIdentity& id) {
  gnutls_certificate_credentials_t cred;
  check_tls(gnutls_certificate_allocate_credentials(&cred), "credentials");
  gnutls_datum_t cert{const_cast<unsigned char*>(id.cert_der.data()),
                      static_cast<unsigned>(id.cert_der.size())};
  gnutls_datum_t key{const_cast<unsigned char*>(id.key_pkcs8.data()),
                     static_cast<unsigned>(id.key_pkcs8.size())};
  check_tls(gnutls_certificate_set_x509_key_mem(cred, &cert, &key, GNUTLS_X509_FMT_DER),
            "key pair");
  return cred;
}

inline bool send_all(gnutls_session_t s, const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    auto n = gnutls_record_send(s, data, len);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n < 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool recv_all(gnutls_session_t s, std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    auto n = gnutls_record_recv(s, data, len);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool send_message(gnutls_session_t s, const std::uint8_t* data, std::size_t len) {
  std::uint8_t prefix[4] = {static_cast<std::uint8_t>(len >> 24),
                            static_cast<std::uint8_t>(len >> 16),
                            static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  if (len <= 1024) {
    // Small messages go out as one record, as the QUIC side sends one packet.
    std::vector<std::uint8_t> all(prefix, prefix + 4);
    all.insert(all.end(), data, data + len);
    return send_all(s, all.data(), all.size());
  }
  return send_all(s, prefix, 4) && send_all(s, data, len);
}

inline std::optional<std::vector<std::uint8_t>> recv_message(gnutls_session_t s,
                                                             std::size_t limit) {
  std::uint8_t prefix[4];
  if (!recv_all(s, prefix, 4)) return std::nullopt;
  std::size_t len = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                    (std::size_t{prefix[2]} << 8) | prefix[3];
  if (len > limit) return std::nullopt;
  std::vector<std::uint8_t> body(len);
  if (!recv_all(s, body.data(), len)) return std::nullopt;
  return body;
}

// The same into `body`, whose storage is kept from one message to the next.
inline bool recv_message_into(gnutls_session_t s, std::size_t limit,
                              std::vector<std::uint8_t>& body) {
  std::uint8_t prefix[4];
  if (!recv_all(s, prefix, 4)) return false;
  std::size_t len = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                    (std::size_t{prefix[2]} << 8) | prefix[3];
  if (len > limit) return false;
  body.resize(len);
  return recv_all(s, body.data(), len);
}

inline int accept_any(gnutls_session_t) { return 0; }

// The answer to one message, or none to send nothing back.
using Handler =
    std::function<std::optional<std::vector<std::uint8_t>>(const std::vector<std::uint8_t>&)>;

struct TlsPeer {
  int listener = -1;
  std::uint16_t port = 0;
  gnutls_certificate_credentials_t cred = nullptr;
  std::size_t limit = 0;
  Handler handler;
  // Messages are received into one buffer kept across them, instead of a fresh one each.
  bool reuse_buffer = false;
  std::thread thread;
  std::atomic<bool> stopping{false};

  TlsPeer(const transport::NodeIdentity& id, std::size_t message_limit, Handler answer,
          bool reuse = false)
      : limit(message_limit), handler(std::move(answer)), reuse_buffer(reuse) {
    cred = credentials(id);
    gnutls_certificate_set_verify_function(cred, accept_any);
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 16) != 0)
      throw std::runtime_error("tcp listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread = std::thread([this] { run(); });
  }
  ~TlsPeer() {
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    thread.join();
    gnutls_certificate_free_credentials(cred);
  }

  // Connections are served one after the other: the benchmarks have one client at a time.
  void run() {
    while (!stopping) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      gnutls_session_t s;
      gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NO_TICKETS);
      gnutls_priority_set_direct(s, priority, nullptr);
      gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
      gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUEST);
      gnutls_transport_set_int(s, fd);
      int rv;
      do rv = gnutls_handshake(s);
      while (rv < 0 && !gnutls_error_is_fatal(rv));
      if (rv == 0) {
        std::vector<std::uint8_t> kept;
        for (;;) {
          auto msg = reuse_buffer
                         ? (recv_message_into(s, limit, kept) ? std::optional(std::move(kept))
                                                              : std::nullopt)
                         : recv_message(s, limit);
          if (!msg) break;
          auto reply = handler(*msg);
          if (reuse_buffer) kept = std::move(*msg);
          if (reply && !send_message(s, reply->data(), reply->size())) break;
        }
      }
      gnutls_deinit(s);
      ::close(fd);
    }
  }
};

struct TlsClient {
  int fd = -1;
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_session_t session = nullptr;

  TlsClient(const transport::NodeIdentity& id, std::uint16_t port) {
    cred = credentials(id);
    gnutls_certificate_set_verify_function(cred, accept_any);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("tcp connect failed");
    gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_TICKETS);
    gnutls_priority_set_direct(session, priority, nullptr);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_server_name_set(session, GNUTLS_NAME_DNS, "localhost", 9);
    gnutls_transport_set_int(session, fd);
    int rv;
    do rv = gnutls_handshake(session);
    while (rv < 0 && !gnutls_error_is_fatal(rv));
    check_tls(rv, "handshake");
  }
  ~TlsClient() {
    gnutls_deinit(session);
    ::close(fd);
    gnutls_certificate_free_credentials(cred);
  }
};

}  // namespace quillmere::bench_tls
