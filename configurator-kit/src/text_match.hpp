#pragma once
// Searching text the way people expect: ignoring case and accents (one source per platform).

#include <string_view>

namespace quillmere::configurator_kit {

// Whether UTF-8 `text` contains `search` under the invariant culture, ignoring letter case and
// non-spacing marks (accents). ICU here, the system's own comparison in the Windows build.
bool contains_ignoring_case_and_marks(std::string_view text, std::string_view search);

}  // namespace quillmere::configurator_kit
