#pragma once
// The link forms of the renderer messages' records, as the session link carries them inside its
// Program, Draw and Crossings requests: each record's fields one after another in the compact
// binary form. They come from the records' descriptions; the program code is its raw bytes.

#include "quillmere/protocol/binary_codec.hpp"
#include "quillmere/protocol/layout_codec.hpp"
#include "quillmere/protocol/portal_messages.hpp"

namespace quillmere::protocol::portal_messages {

void write_value(binary_codec::Writer& w, const ProgramCode& code);
binary_codec::Result<void> read_value(binary_codec::Reader& r, ProgramCode& code);

}  // namespace quillmere::protocol::portal_messages
