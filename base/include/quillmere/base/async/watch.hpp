#pragma once
// Watch cell: holds the latest value and a version that rises with every change. Receivers wait
// for a version they have not seen yet and then read the latest value; intermediate values may be
// skipped, the latest never is. The cell closes when its last Watch handle is destroyed (or on
// close()); a receiver still gets a change it has not seen before it learns Closed.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "quillmere/base/async/error.hpp"
#include "quillmere/base/async/wakeup.hpp"

namespace quillmere::base::async {

template <class T>
class WatchReceiver;

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::size_t owners = 1;
  bool closed = false;
  Listeners waiters;

  void close() {
    Wakeups wake;
    std::lock_guard lock(mutex);
    closed = true;
    waiters.wake_all(wake);
  }
};

}  // namespace detail

template <class T>
class Watch {
 public:
  explicit Watch(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  Watch(const Watch& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->owners;
  }
  Watch(Watch&&) noexcept = default;
  Watch& operator=(Watch other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Watch() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->owners == 0;
    }
    if (last) state_->close();
  }

  // Replaces the value and wakes every receiver.
  void set(T value) {
    Wakeups wake;
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->waiters.wake_all(wake);
  }

  // Changes the value in place under the cell's lock and wakes every receiver.
  template <class F>
  void modify(F&& change) {
    Wakeups wake;
    std::lock_guard lock(state_->mutex);
    std::forward<F>(change)(state_->value);
    ++state_->version;
    state_->waiters.wake_all(wake);
  }

  // Changes the value in place under the cell's lock; `change` returns whether it changed
  // anything, and only then does the version rise and receivers wake.
  template <class F>
  bool modify_if(F&& change) {
    Wakeups wake;
    std::lock_guard lock(state_->mutex);
    if (!std::forward<F>(change)(state_->value)) return false;
    ++state_->version;
    state_->waiters.wake_all(wake);
    return true;
  }

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }

  // Receivers then wait with Closed; set() still works but wakes nobody new.
  void close() { state_->close(); }

  // A receiver that has seen the current version.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  using select_result = std::expected<T, AsyncError>;

  // The latest value, marking it seen.
  T get() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  // The latest value without marking it seen.
  T peek() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }
  std::uint64_t seen_version() const { return seen_; }

  // Waits for a version not seen yet and returns the latest value (marking it seen); Closed
  // once the cell is closed and its last change was seen.
  asio::awaitable<std::expected<T, AsyncError>> changed() { return take(*this); }

  std::optional<select_result> try_select() {
    std::lock_guard lock(state_->mutex);
    if (state_->version != seen_) {
      seen_ = state_->version;
      // Built in place, as a finished result moved into the optional makes GCC 12 think an
      // expected's unused member is read uninitialised.
      return std::optional<select_result>(std::in_place, state_->value);
    }
    if (state_->closed)
      return std::optional<select_result>(std::in_place, std::unexpect, AsyncError::Closed);
    return std::nullopt;
  }
  void listen(const std::shared_ptr<Wakeup>& w) {
    state_->waiters.listen(state_->mutex, w,
                           [&] { return state_->version != seen_ || state_->closed; });
  }
  void unlisten(const std::shared_ptr<Wakeup>& w) { state_->waiters.unlisten(state_->mutex, w); }

 private:
  friend class Watch<T>;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

}  // namespace quillmere::base::async
