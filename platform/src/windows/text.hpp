#pragma once
// Small text rules the Windows parts share: ASCII-only lower case (Windows compares these names
// without regard to ASCII case) and an unsigned decimal with an optional leading "+".

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::platform::windows {

inline std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Digits only after the sign; none for an empty text, a lone sign, another character or overflow.
inline std::optional<std::uint64_t> unsigned_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace quillmere::platform::windows
