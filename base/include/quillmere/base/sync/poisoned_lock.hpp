#pragma once
// The failure a task meets when a lock it needs is poisoned (see named_mutex.hpp), thrown so the
// task stops there; what() is the lock's text. Whoever answers for the task (the request handler)
// turns it into a failure that names the lock.

#include <stdexcept>
#include <utility>

#include "quillmere/base/sync/named_mutex.hpp"

namespace quillmere::base::sync {

struct PoisonedLock : std::runtime_error {
  explicit PoisonedLock(LockError e) : std::runtime_error(text(e)), error(std::move(e)) {}
  LockError error;
};

}  // namespace quillmere::base::sync
