#pragma once
// The Node's QUIC endpoint: one UDP socket that both accepts connections from other Nodes and
// dials them, TLS 1.3 with the Node certificate presented on both sides.
//
// - No certificate is validated (any issuer, name or date is accepted); TLS still verifies the
//   handshake signature, so a peer can only present a certificate whose private key it holds.
//   Trust is decided above this layer from the certificate's fingerprint.
// - The server asks every client for a certificate but also completes the handshake with a
//   client that sends none (peer_certificates() is then empty).
// - No ALPN; server name "localhost" whatever the peer's own name or address.
// - Idle time-out 2000 ms (a peer that disappears is noticed within about 2 s), keep-alive every
//   500 ms (an idle link stays up), 100 concurrent streams of each kind, 1,250,000-byte stream
//   windows, the connection itself not flow-controlled.
// - No session tickets or resumption: every handshake presents the certificate again.
//
// Everything else follows the contract of transport.hpp.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <quillmere/base/socket_addr.hpp>
#include <quillmere/transport/transport.hpp>

namespace quillmere::transport::endpoint {

struct BoundEndpoint {
  std::shared_ptr<transport::Endpoint> endpoint;
  // The address the socket is actually bound to (the chosen port when port 0 was asked for).
  base::SocketAddr local;
};

// Binds the endpoint on `address` and starts serving it on `executor` (any executor of the
// Node's io_context; the endpoint serialises its own work). Fails with kind Endpoint when the
// socket cannot be made or bound (for example "endpoint: Address already in use"), with kind Tls
// when GnuTLS refuses the certificate or the key, or when the bound address cannot be read.
// Logs "Node endpoint bound" with the field `listen`.
transport::Result<BoundEndpoint> bind(asio::any_io_executor executor,
                                      const transport::NodeIdentity& identity,
                                      base::SocketAddr address);

// Dials `address` with the server name "localhost" and waits for the handshake.
asio::awaitable<transport::Result<std::shared_ptr<transport::Connection>>> connect(
    transport::Endpoint& endpoint, base::SocketAddr address);

}  // namespace quillmere::transport::endpoint
