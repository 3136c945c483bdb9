#pragma once
// Fixture Portal packages for tests, benchmarks and fuzz seeds, written with libzip.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::package::testing {

struct ZipEntry {
  std::string name;
  std::string content;
  bool deflate = false;    // compressed instead of stored
  bool directory = false;  // a directory entry (content ignored)
  bool encrypted = false;  // AES-256 with a password the reader is never given
};

// A zip archive holding the entries in this order.
std::vector<std::uint8_t> write_zip(const std::vector<ZipEntry>& entries);

// A valid declaration. `platforms` is the YAML of the platforms map's entries, one per line
// (empty: the key is left out).
std::string declaration_yaml(std::string_view name = "Spiral", std::string_view version = "1.0.0",
                             std::string_view platforms = "windows: {minimum: \"10.0.22000\"}");

inline constexpr std::string_view fixture_source = "void main() { gl_FragColor = vec4(1.0); }\n";
inline constexpr std::string_view fixture_dxbc = "DXBC\x01\x02\x03";

// A package for Windows: the declaration, the source and a "portal.dxbc".
std::vector<std::uint8_t> windows_package(std::string_view name = "Spiral",
                                          std::string_view version = "1.0.0");

// Writes bytes to a file (replacing it).
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace quillmere::package::testing
