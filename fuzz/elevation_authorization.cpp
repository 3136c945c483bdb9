// Arbitrary bytes as the authorization text of GrantAuthorizedElevation. Besides never crashing:
// a text that decodes is exactly the 32 bytes written in hexadecimal, in either case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quillmere/ipc/elevation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto bytes = quillmere::ipc::elevation::decode_authorization(text);
  if (!bytes) return 0;
  static constexpr char digits[] = "0123456789abcdef";
  std::string again;
  for (std::uint8_t b : *bytes) {
    again += digits[b >> 4];
    again += digits[b & 0x0f];
  }
  if (again.size() != text.size()) std::abort();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c =
        text[i] >= 'A' && text[i] <= 'F' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != again[i]) std::abort();
  }
  return 0;
}
