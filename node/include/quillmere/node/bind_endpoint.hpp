#pragma once
// How a Node binds its Mesh endpoint, apart from the rest of the running Node so that the
// service's state can hold it without the Node's whole surface.

#include <asio/any_io_executor.hpp>
#include <functional>

#include "quillmere/base/socket_addr.hpp"
#include "quillmere/transport/quic_endpoint.hpp"
#include "quillmere/transport/transport.hpp"

namespace quillmere::node {

// How the Mesh endpoint is bound: endpoint::bind on a real Node, the in-memory network in tests.
using BindEndpoint = std::function<transport::Result<transport::endpoint::BoundEndpoint>(
    asio::any_io_executor, const transport::NodeIdentity&, base::SocketAddr)>;

}  // namespace quillmere::node
