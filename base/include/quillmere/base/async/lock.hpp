#pragma once
// FIFO async lock: waiters get the lock strictly in the order they asked for it; an unlock hands
// the lock straight to the oldest waiter, so nobody can overtake it. A waiter that is cancelled
// leaves the queue (or passes the lock on if it had just been handed it).

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "quillmere/base/async/wakeup.hpp"

namespace quillmere::base::async {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    // Releases early; the destructor then does nothing.
    void unlock() {
      if (mutex_) std::exchange(mutex_, nullptr)->release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock() {
    auto waiter = std::make_shared<Waiter>();
    {
      std::lock_guard lock(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
      waiters_.push_back(waiter);
    }
    try {
      auto waiting = wait(waiter->wakeup);
      co_await std::move(waiting);
    } catch (...) {
      std::unique_lock lock(mutex_);
      if (waiter->granted) {
        lock.unlock();
        release();
      } else {
        std::erase(waiters_, waiter);
      }
      throw;
    }
    co_return Guard(this);
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

  bool is_locked() const {
    std::lock_guard lock(mutex_);
    return locked_;
  }

 private:
  struct Waiter {
    std::shared_ptr<Wakeup> wakeup = Wakeup::create();
    bool granted = false;
  };

  void release() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = waiters_.front();
      waiters_.pop_front();
      next->granted = true;  // the lock stays taken: it now belongs to `next`
    }
    next->wakeup->fire();
  }

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace quillmere::base::async
