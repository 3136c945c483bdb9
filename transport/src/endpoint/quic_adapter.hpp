#pragma once
// Binding with explicit credentials and socket options, for tests that need a misbehaving peer
// (no client certificate, a certificate without its key) or the plain socket paths.
#include <quillmere/transport/quic_endpoint.hpp>

#include "endpoint/tls_setup.hpp"
#include "endpoint/udp_socket.hpp"

namespace quillmere::transport::quic {

class EndpointCore;

transport::Result<endpoint::BoundEndpoint> bind_with(asio::any_io_executor executor,
                                                     const Credentials& credentials,
                                                     base::SocketAddr address,
                                                     const IoOptions& options = {});

// The engine behind an endpoint made by this file's bind functions, for tests that look inside.
std::shared_ptr<EndpointCore> engine_of(const transport::Endpoint& endpoint);

}  // namespace quillmere::transport::quic
