// Frame bodies past their first part live in pages of their own (mmap), grown in place where the
// kernel can (mremap), and unmapped when the frame ends.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "quillmere/ipc/connection.hpp"

namespace quillmere::ipc::connection {

FrameBody::~FrameBody() {
  if (data_ == nullptr) return;
  if (paged_) {
    ::munmap(data_, capacity_);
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
  void* pages = nullptr;
  if (paged_) {
    pages = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (pages == MAP_FAILED) return false;
  } else {
    pages = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return false;
    if (data_ != nullptr) std::memcpy(pages, data_, capacity_);
    std::free(data_);
  }
  data_ = static_cast<char*>(pages);
  capacity_ = capacity;
  paged_ = true;
  return true;
}

}  // namespace quillmere::ipc::connection
