#pragma once
// The heap a fuzz target's step holds at its peak, through the sanitizer's allocation hooks: a
// reader of outside input may hold no more than a fixed number of bytes per input byte, so that
// no input can make it amplify its own size.

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>

namespace fuzz_heap {

// Live heap bytes while a step runs, and their peak.
inline std::size_t live_bytes = 0;
inline std::size_t peak_bytes = 0;
inline bool counting = false;

inline void on_allocate(const volatile void*, std::size_t size) {
  if (!counting) return;
  live_bytes += size;
  peak_bytes = std::max(peak_bytes, live_bytes);
}

inline void on_release(const volatile void* p) {
  if (!counting || p == nullptr) return;
  const std::size_t size = __sanitizer_get_allocated_size(const_cast<const void*>(p));
  live_bytes = size > live_bytes ? 0 : live_bytes - size;
}

// Call from LLVMFuzzerInitialize.
inline void install() { __sanitizer_install_malloc_and_free_hooks(on_allocate, on_release); }

// Runs one step and aborts when what it held at its peak beyond what was live before it passes
// `per_input_byte` bytes per input byte plus `fixed`.
template <class F>
void within_bound(std::size_t input_size, std::size_t per_input_byte, std::size_t fixed, F&& step) {
  const std::size_t before = live_bytes;
  peak_bytes = before;
  counting = true;
  step();
  counting = false;
  if (peak_bytes - before > per_input_byte * input_size + fixed) std::abort();
}

}  // namespace fuzz_heap
