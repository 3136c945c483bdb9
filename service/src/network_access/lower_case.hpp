#pragma once
// Full Unicode lower-casing of a text that is not plain ASCII: ICU here, the system's ICU (or its
// own casing tables) on Windows.

#include <string>
#include <string_view>

namespace quillmere::service::firewall {

std::string unicode_lower_case(std::string_view text);

}  // namespace quillmere::service::firewall
