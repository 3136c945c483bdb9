#pragma once
// A blocking mutex with a name. When a thread fails while holding it (its guard is destroyed by
// an exception unwinding the stack) the mutex is poisoned: the data it guards may be half
// changed, so every later lock() fails with a LockError that names the lock, e.g.
// "Mesh replica lock poisoned: a thread failed while holding it".
//
// NamedMutex<T> guards a value of T reached through the guard; NamedMutex<> guards nothing.

#include <fmt/format.h>

#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace quillmere::base::sync {

struct LockError {
  std::string lock_name;
  friend bool operator==(const LockError&, const LockError&) = default;
};

inline std::string text(const LockError& e) {
  return fmt::format("{} poisoned: a thread failed while holding it", e.lock_name);
}

template <class T = void>
class NamedMutex {
  struct Empty {};
  using Stored = std::conditional_t<std::is_void_v<T>, Empty, T>;

 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          unwinding_at_lock_(other.unwinding_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }

    // Releases early (a function that consumes the guard); the destructor then does nothing.
    void unlock() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > unwinding_at_lock_) owner_->poisoned_ = true;
      std::exchange(owner_, nullptr)->mutex_.unlock();
    }

    template <class U = T>
    requires(!std::is_void_v<U>) U& operator*() const { return owner_->value_; }
    template <class U = T>
    requires(!std::is_void_v<U>) U* operator->() const { return &owner_->value_; }

   private:
    friend class NamedMutex;
    explicit Guard(NamedMutex* owner)
        : owner_(owner), unwinding_at_lock_(std::uncaught_exceptions()) {}
    NamedMutex* owner_;
    int unwinding_at_lock_;
  };

  template <class... Args>
  explicit NamedMutex(std::string name, Args&&... args)
      : name_(std::move(name)), value_(std::forward<Args>(args)...) {}
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Blocks until the mutex is free; fails, holding nothing, when it is poisoned.
  [[nodiscard]] std::expected<Guard, LockError> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return std::unexpected(LockError{name_});
    }
    return Guard(this);
  }

  const std::string& name() const { return name_; }

  bool is_poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  std::string name_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  Stored value_;
};

}  // namespace quillmere::base::sync
