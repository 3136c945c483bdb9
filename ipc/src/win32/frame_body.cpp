// Frame bodies past their first part live in pages of their own (VirtualAlloc), released when the
// frame ends.
// clang-format off
#include "quillmere/base/win32/system.hpp"  // windows.h before the headers that need it
// clang-format on

#include <cstdlib>
#include <cstring>

#include "quillmere/ipc/connection.hpp"

namespace quillmere::ipc::connection {

FrameBody::~FrameBody() {
  if (data_ == nullptr) return;
  if (paged_) {
    ::VirtualFree(data_, 0, MEM_RELEASE);
  } else {
    std::free(data_);
  }
}

bool FrameBody::grow(std::size_t capacity) {
  if (capacity <= capacity_) return true;
  if (capacity <= detail::first_body_chunk) {
    void* bigger = std::realloc(data_, capacity);
    if (bigger == nullptr) return false;
    data_ = static_cast<char*>(bigger);
    capacity_ = capacity;
    return true;
  }
  void* pages = ::VirtualAlloc(nullptr, capacity, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (pages == nullptr) return false;
  if (data_ != nullptr) std::memcpy(pages, data_, capacity_);
  if (paged_) {
    ::VirtualFree(data_, 0, MEM_RELEASE);
  } else {
    std::free(data_);
  }
  data_ = static_cast<char*>(pages);
  capacity_ = capacity;
  paged_ = true;
  return true;
}

}  // namespace quillmere::ipc::connection
