#pragma once
// Names the calling thread for debuggers and process listings (Linux keeps the first 15 bytes).

#include <string>
#include <string_view>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace quillmere::session {

inline void name_this_thread(std::string_view name) {
#if defined(__linux__)
  const std::string cut(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
#else
  (void)name;
#endif
}

}  // namespace quillmere::session
