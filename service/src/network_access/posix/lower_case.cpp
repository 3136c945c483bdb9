#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "quillmere/service/firewall.hpp"

namespace quillmere::service::firewall {

// ICU's full lower-casing in the root locale (no language's special rules): "ẞ" and "Σ" at a
// word's end map as Unicode says, and ill-formed UTF-8 becomes U+FFFD.
std::string lower_case(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace quillmere::service::firewall
