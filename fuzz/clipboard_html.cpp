// Arbitrary bytes as a CF_HTML document from another program. Besides never crashing: what is
// read is a piece of the document, and what this system writes reads back unchanged (unless the
// HTML itself starts with a line that reads as one more header line).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillmere/base/utf8.hpp"
#include "quillmere/platform/windows/clipboard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cf_html = quillmere::platform::windows::cf_html;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!quillmere::base::utf8::valid(text)) return 0;  // the reader only decodes UTF-8
  if (auto html = cf_html::decode(text); html && html->size() > text.size()) std::abort();
  const std::size_t first = text.find_first_not_of("\r\n");
  const bool plain_start = first == std::string_view::npos || text[first] == '<';
  if (plain_start && cf_html::decode(cf_html::encode(text)) != text) std::abort();
  return 0;
}
