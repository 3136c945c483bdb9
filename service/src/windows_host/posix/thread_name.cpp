#include "windows_host/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace quillmere::service::windows_host {

void name_this_thread(std::string_view name) {
  // The kernel keeps 15 characters.
  const std::string shown(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shown.c_str());
}

}  // namespace quillmere::service::windows_host
