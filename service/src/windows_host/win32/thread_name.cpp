#include "windows_host/thread_name.hpp"

namespace quillmere::service::windows_host {

// The headers of this toolchain lack SetThreadDescription; the thread keeps no name here.
void name_this_thread(std::string_view) {}

}  // namespace quillmere::service::windows_host
