#pragma once
// Ordering names the way people read them: ignoring case, by the system's or ICU's rules.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace quillmere::configurator_kit {

// The places of UTF-8 `names` sorted by the user's language, ignoring letter case; names that
// compare equal keep their order. ICU here, the system's own comparison in the Windows build.
// Each name is prepared for comparing once, not again in each of the n log n comparisons.
std::vector<std::size_t> order_ignoring_case(std::span<const std::string_view> names);

}  // namespace quillmere::configurator_kit
