#pragma once
// Ordering names the way people read them: ignoring case, by the system's or ICU's rules.

#include <string_view>

namespace quillmere::configurator_kit {

// Whether UTF-8 `a` sorts before `b` by the user's language, ignoring letter case. ICU here, the
// system's own comparison in the Windows build.
bool before_ignoring_case(std::string_view a, std::string_view b);

}  // namespace quillmere::configurator_kit
