#pragma once
// A small HTTPS server for the tests of the HTTPS clients (POSIX sockets: Linux only): it listens
// on 127.0.0.1 with a certificate from a certificate authority the test makes, serves one
// connection at a time on its own thread, records each request's head and answers what the test's
// reply function gives (raw response bytes), or holds the connection without answering (a stalling
// server).

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::base::testing {

// A certificate authority and a server certificate for 127.0.0.1 and localhost signed by it.
struct TestCertificates {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;

  static TestCertificates make();
};

class HttpsServer {
 public:
  // Given the request head (request line and headers), the raw response, or none to stall.
  using Reply = std::function<std::optional<std::string>(const std::string& head)>;

  HttpsServer(const TestCertificates& certificates, Reply reply);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // "https://127.0.0.1:{port}"
  std::string base() const;
  // The heads of the requests received so far.
  std::vector<std::string> requests() const;
  // Their bodies (as much as Content-Length announced), in the same order.
  std::vector<std::string> bodies() const;
  // Connections accepted (a refused handshake counts too).
  int connections() const { return connections_; }

  // A response with a status line, Content-Length and the body.
  static std::string response(int status, const std::string& reason, const std::string& body,
                              const std::string& headers = "");

 private:
  void serve();
  void serve_connection(int fd);

  Reply reply_;
  void* credentials_ = nullptr;  // gnutls_certificate_credentials_t
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> connections_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::string> bodies_;
  std::thread thread_;
};

}  // namespace quillmere::base::testing
