#include "package_file.hpp"

#include <algorithm>

namespace quillmere::portals {

std::expected<std::vector<std::uint8_t>, std::string> read_bounded(std::uint64_t size_hint,
                                                                   std::size_t limit,
                                                                   const ReadSome& read_some) {
  const std::size_t ceiling = limit + 1;
  std::vector<std::uint8_t> bytes(
      static_cast<std::size_t>(std::min<std::uint64_t>(size_hint, limit)) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (bytes.size() == ceiling) break;
      bytes.resize(std::min(bytes.size() * 2, ceiling));
    }
    auto n = read_some(bytes.data() + got, bytes.size() - got);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    got += *n;
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace quillmere::portals
