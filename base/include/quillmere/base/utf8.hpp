#pragma once
// UTF-8 as RFC 3629 defines it (no overlong forms, no surrogates, nothing above U+10FFFF), and
// the few character classes that texts of the system are checked against.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::base::utf8 {

// Whether the bytes are well-formed UTF-8.
bool valid(std::string_view s);

// The Unicode scalar values of a well-formed text; false (and `out` unspecified) otherwise.
bool decode(std::string_view s, std::vector<char32_t>& out);

// The number of scalar values of a well-formed text.
std::size_t char_count(std::string_view s);

// Appends the UTF-8 form of one scalar value (a surrogate or a value above U+10FFFF as U+FFFD).
void append(std::string& out, char32_t c);

// UTF-16 units as UTF-8, each unpaired surrogate replaced by U+FFFD.
std::string from_utf16(std::u16string_view units);

// UTF-8 as UTF-16 units, each malformed sequence replaced by U+FFFD.
std::u16string to_utf16(std::string_view s);

// The bytes as well-formed text: every byte that starts no well-formed sequence becomes U+FFFD.
std::string lossy(std::string_view bytes);

// The text without Unicode white space at either end (a malformed sequence is no white space).
std::string_view trim_white_space(std::string_view s);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// U+0000 to U+001F and U+007F to U+009F.
inline bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace quillmere::base::utf8
