#pragma once
// The desktop a session helper serves on a system without the Windows desktop: the in-memory
// desktop, whose capture first yields a fixed script of captured keys (handed to the helper by
// whoever started it, for checks of the whole link) and then waits like the in-memory capture.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quillmere/platform/desktop.hpp"

namespace quillmere::session {

// Every capture made from the desktop shares the one script: each scripted event is yielded once,
// by whichever capture session asks first.
std::shared_ptr<platform::Desktop> in_memory_helper_desktop(
    std::vector<platform::CapturedEvent> script);

// Reads a script of keys: "usage:pressed" items (decimal key usage, 1 down or 0 up) separated by
// commas, such as "4:1,4:0"; none when the text is not of that form. An empty text is no keys.
std::optional<std::vector<platform::CapturedEvent>> scripted_keys(std::string_view text);

}  // namespace quillmere::session
