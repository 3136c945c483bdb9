#pragma once

// Reading a ".portal" file without following a link: the system half of the catalogue
// (posix/package_file.cpp, win32/package_file.cpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quillmere::portals {

enum class EntryKind : std::uint8_t {
  Regular,
  Folder,
  Other,  // a symbolic link (or other reparse point), a FIFO, a device, a socket
};

struct EntryInfo {
  EntryKind kind = EntryKind::Other;
  std::uint64_t size = 0;
};

// What the entry at `path` itself is (a link is not followed); the failure is the text of why it
// could not be looked at.
std::expected<EntryInfo, std::string> look_at(const std::filesystem::path& path);

// The whole file, read without following a link and never more than `limit` + 1 bytes (so a file
// over the limit shows as longer than it); the failure is its text ("not a regular file", or why
// it could not be read).
std::expected<std::vector<std::uint8_t>, std::string> read_limited(
    const std::filesystem::path& path, std::size_t limit);

// The bytes of an open file through `read_some` (how many bytes it put at the given place, 0 at the
// end, or the text of its failure): sized from `size_hint` and grown if the file grew, never to
// more than `limit` + 1 bytes. The shared half of read_limited.
using ReadSome =
    std::function<std::expected<std::size_t, std::string>(std::uint8_t* at, std::size_t room)>;
std::expected<std::vector<std::uint8_t>, std::string> read_bounded(std::uint64_t size_hint,
                                                                   std::size_t limit,
                                                                   const ReadSome& read_some);

}  // namespace quillmere::portals
