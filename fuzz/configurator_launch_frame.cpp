// The hand-over frame of a forwarded launch as the running Configurator reads it: whatever
// arrives, a whole frame is at most 514 bytes, its argument well-formed UTF-8, and encoding that
// argument again gives the same frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <quillmere/base/utf8.hpp>
#include <quillmere/configurator_kit/single_instance.hpp>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace frame = quillmere::configurator_kit::launch_frame;
  const auto decoded = frame::decode(std::span(data, size));
  if (decoded.status != frame::Decoded::Status::Complete) return 0;
  if (decoded.size > 2 + frame::max_argument_bytes || decoded.size > size) std::abort();
  if (!decoded.argument) {
    if (decoded.size != 2) std::abort();
    return 0;
  }
  if (!quillmere::base::utf8::valid(*decoded.argument)) std::abort();
  // A well-formed argument passes through unchanged.
  const std::vector<std::uint8_t> original(data, data + decoded.size);
  const auto again = frame::encode(*decoded.argument);
  if (quillmere::base::utf8::valid(
          std::string_view(reinterpret_cast<const char*>(data) + 2, decoded.size - 2)) &&
      (!again || *again != original))
    std::abort();
  return 0;
}
