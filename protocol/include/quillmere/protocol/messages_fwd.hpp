#pragma once
// The names of the Mesh messages, for headers that pass them on without their definitions
// (quillmere/protocol/messages.hpp).

namespace quillmere::protocol::messages {

struct PeerMessage;
struct Copy;

}  // namespace quillmere::protocol::messages
