// The session helper reads the service's requests from its standard input: the frames and
// RequestEnvelopes that the helper side decodes.
#include <cstddef>
#include <cstdint>
#include <quillmere/session/frames.hpp>
#include <span>

#include "session_frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace link = quillmere::session::link;
  fuzz::session_frames(
      std::span<const std::uint8_t>(data, size),
      [](link::ByteInput& in) { return link::read_service_frame(in); },
      [](link::ByteOutput& out, const quillmere::session::RequestEnvelope& e) {
        return link::write_service_frame(out, e).has_value();
      });
  return 0;
}
