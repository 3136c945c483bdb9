#pragma once
#include <string_view>

namespace quillmere::service::windows_host {

// Names the calling thread for debuggers and process listings.
void name_this_thread(std::string_view name);

}  // namespace quillmere::service::windows_host
