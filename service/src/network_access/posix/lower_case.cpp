#include "network_access/lower_case.hpp"

#include <unicode/ustring.h>

#include <array>
#include <vector>

namespace quillmere::service::firewall {

// ICU's full lower-casing in the root locale (no language's own rules): "ẞ" to "ß", "İ" to "i̇",
// a sigma at the end of a word to "ς"; ill-formed UTF-8 becomes U+FFFD.
std::string unicode_lower_case(std::string_view text) {
  std::array<UChar, 256> small{};
  std::vector<UChar> large;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8WithSub(small.data(), static_cast<int32_t>(small.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  const UChar* source = small.data();
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    large.resize(static_cast<std::size_t>(length));
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(large.data(), length, &length, text.data(),
                         static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    source = large.data();
  }
  if (U_FAILURE(status)) return std::string(text);

  std::vector<UChar> lower(static_cast<std::size_t>(length) + 16);
  status = U_ZERO_ERROR;
  int32_t lower_length =
      u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), source, length, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lower.resize(static_cast<std::size_t>(lower_length));
    status = U_ZERO_ERROR;
    lower_length = u_strToLower(lower.data(), lower_length, source, length, "", &status);
  }
  if (U_FAILURE(status)) return std::string(text);

  std::string out(static_cast<std::size_t>(lower_length) * 3, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lower.data(), lower_length,
              &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

}  // namespace quillmere::service::firewall
