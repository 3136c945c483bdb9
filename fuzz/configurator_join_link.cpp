// A join-request link as it arrives on the command line or from a forwarded launch: parsed, and
// a parsed link's normal form parses back to the same link.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <quillmere/configurator_kit/join_links.hpp>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quillmere::configurator_kit::JoinRequestLink;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto link = JoinRequestLink::parse(text);
  if (link && JoinRequestLink::parse(link->url()) != link) std::abort();
  return 0;
}
