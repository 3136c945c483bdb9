#pragma once
// An in-process transport with the same interface as the QUIC endpoint, for tests of the layers
// above (connection manager, join flow, clipboard relay). Endpoints bound on one MemoryNetwork
// reach each other by address; streams are unbounded byte queues (writes never wait), and the
// peer's certificate is the `cert_der` of the identity its endpoint was bound with.
//
// Where it differs from QUIC, on purpose, so tests are deterministic:
// - everything arrives at once: acknowledged() completes as soon as the stream is finished;
// - after a connection ended, a reader still gets the bytes (and the end) that arrived before,
//   and only then the failure;
// - a dial to an address where nothing is bound fails at once with kind Transport "timed out"
//   instead of after the idle time-out.
//
// Faults can be injected: a dial refused with a chosen failure, a connection or a whole endpoint
// that vanishes (both sides then see CloseOrigin::TimedOut, as with a peer switched off).

#include <asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <quillmere/transport/transport.hpp>

namespace quillmere::transport::testing {

class MemoryNetwork {
 public:
  MemoryNetwork();
  ~MemoryNetwork();
  MemoryNetwork(const MemoryNetwork&) = delete;
  MemoryNetwork& operator=(const MemoryNetwork&) = delete;

  // Binds an endpoint at `address`; port 0 picks a free port. An address that a live endpoint
  // holds fails with kind Endpoint "address already in use".
  [[nodiscard]] Result<std::shared_ptr<Endpoint>> bind(const NodeIdentity& identity,
                                                       base::SocketAddr address);

  // Every later dial to `address` fails with `failure`; nothing restores normal dialing.
  void fail_dials_to(base::SocketAddr address, std::optional<TransportError> failure);
  // The endpoint at `address` vanishes: all its connections end with TimedOut on both sides, it
  // accepts nothing more, and its address is free again.
  void kill_endpoint(base::SocketAddr address);
  // This connection vanishes: both sides end with TimedOut. `connection` must come from a
  // MemoryNetwork; anything else is ignored.
  static void kill(Connection& connection);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillmere::transport::testing
