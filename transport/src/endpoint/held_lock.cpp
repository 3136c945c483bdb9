// The thread's held-lock marker, apart from every coroutine (wait.hpp says why).
#include "wait.hpp"

namespace quillmere::transport::quic {

namespace {
thread_local const Sync* held_sync = nullptr;
}

const Sync* held_lock() { return held_sync; }

void set_held_lock(const Sync* sync) { held_sync = sync; }

}  // namespace quillmere::transport::quic
