#pragma once
// The pipe stream over a connected Unix domain socket (the Linux form of the Configurator pipe),
// for the pipe client and for tests that serve a connection themselves.

#include <asio/local/stream_protocol.hpp>
#include <memory>

#include "quillmere/configurator_kit/pipe.hpp"

namespace quillmere::configurator_kit {

std::unique_ptr<PipeStream> unix_socket_stream(asio::local::stream_protocol::socket socket);

}  // namespace quillmere::configurator_kit
