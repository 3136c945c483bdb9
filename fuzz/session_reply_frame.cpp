// The service reads the session helper's replies and events from the helper's output pipe: the
// frames and ReplyEnvelopes that the service side decodes.
#include <cstddef>
#include <cstdint>
#include <quillmere/session/frames.hpp>
#include <span>

#include "session_frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace link = quillmere::session::link;
  fuzz::session_frames(
      std::span<const std::uint8_t>(data, size),
      [](link::ByteInput& in) { return link::read_helper_frame(in); },
      [](link::ByteOutput& out, const quillmere::session::ReplyEnvelope& e) {
        return link::write_helper_frame(out, e).has_value();
      });
  return 0;
}
