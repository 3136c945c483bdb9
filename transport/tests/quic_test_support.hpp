#pragma once
// g++ 12 reports a mismatched operator delete for coroutine lambdas that are invoked on the spot
// once their frames are inlined; asio allocates and frees those frames consistently.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Shared pieces of the QUIC endpoint tests: throw-away certificates made with GnuTLS directly,
// and a bounded way to run a coroutine on an io_context.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <optional>
#include <quillmere/base/clock.hpp>
#include <quillmere/base/testing/kept_outcome.hpp>
#include <quillmere/transport/transport.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmere::transport::quic_test {

inline std::vector<std::uint8_t> to_bytes(const gnutls_datum_t& d) {
  return std::vector<std::uint8_t>(d.data, d.data + d.size);
}

inline void check(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

// A self-signed ECDSA P-256 certificate with its PKCS#8 key. `not_after` in the past makes an
// expired certificate; the common name may be anything (nobody checks it).
inline transport::NodeIdentity make_identity(const std::string& common_name = "test node",
                                             std::time_t not_after = 4102444800 /* 2100 */) {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  check(gnutls_x509_privkey_init(&key), "privkey_init");
  check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "generate");
  check(gnutls_x509_crt_init(&crt), "crt_init");
  check(gnutls_x509_crt_set_version(crt, 3), "version");
  unsigned char serial[8];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  serial[0] &= 0x7f;
  check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial");
  check(gnutls_x509_crt_set_activation_time(crt, 157766400 /* 1975 */), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt, not_after), "expiration");
  check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                      common_name.size()),
        "dn");
  check(gnutls_x509_crt_set_key(crt, key), "set_key");
  check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "sign");
  gnutls_datum_t cert_der{}, key_der{};
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &cert_der), "export crt");
  check(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN,
                                          &key_der),
        "export key");
  transport::NodeIdentity id{to_bytes(cert_der), to_bytes(key_der)};
  gnutls_free(cert_der.data);
  gnutls_free(key_der.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return id;
}

inline std::vector<std::uint8_t> sha256(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out(32);
  gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), out.data());
  return out;
}

inline base::SocketAddr loopback(std::uint16_t port = 0) {
  return base::SocketAddr::v4({127, 0, 0, 1}, port);
}

// Runs `body` (a coroutine returning T) on `io` until it completes or `limit` passes; a test that
// hangs fails instead of blocking the suite.
template <class T>
std::optional<T> run_bounded(asio::io_context& io, asio::awaitable<T> body,
                             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto kept = base::testing::spawn_kept(io, std::move(body));
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!kept->done && std::chrono::steady_clock::now() < deadline)
    io.run_for(std::chrono::milliseconds(50));
  if (!kept->done) return std::nullopt;
  return kept->take();
}

// The same under virtual time (clock::VirtualTime alive): time moves from one timer deadline to
// the next, so rules of seconds take microseconds. `io` must not be run by another thread.
template <class T>
std::optional<T> run_virtual(asio::io_context& io, asio::awaitable<T> body,
                             base::clock::Duration limit = std::chrono::seconds(20)) {
  const auto kept = base::testing::spawn_kept(io, std::move(body));
  const auto end = base::clock::Clock::now() + limit;
  while (!kept->done && base::clock::Clock::now() < end)
    base::clock::advance(io, std::chrono::milliseconds(10));
  if (!kept->done) return std::nullopt;
  return kept->take();
}

// Sleeps inside a coroutine, on the injectable clock.
inline asio::awaitable<void> sleep_for(base::clock::Duration d) {
  auto executor = co_await asio::this_coro::executor;
  base::clock::Timer t(executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace quillmere::transport::quic_test
