#pragma once
// Binding with explicit credentials, for tests that need a misbehaving peer (no client
// certificate, a certificate without its key).
#include <quillmere/transport/quic_endpoint.hpp>

#include "endpoint/tls_setup.hpp"

namespace quillmere::quic {

transport::Result<endpoint::BoundEndpoint> bind_with(asio::any_io_executor executor,
                                                     const Credentials& credentials,
                                                     SocketAddr address);

}  // namespace quillmere::quic
