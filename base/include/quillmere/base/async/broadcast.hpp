#pragma once
// Broadcast channel: every receiver gets every value sent after it subscribed, in order, from a
// ring of the newest `capacity` values. A receiver that falls further behind learns it once as
// Lagged with the number of values it missed and then continues from the oldest value still kept.
// Receivers get Closed once every Broadcast handle is gone and they have read what is kept.

#include <fmt/format.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "quillmere/base/async/error.hpp"
#include "quillmere/base/async/wakeup.hpp"

namespace quillmere::base::async {

struct BroadcastError {
  enum class Kind { Closed, Lagged, Empty };
  Kind kind;
  std::uint64_t missed = 0;  // Lagged only

  friend bool operator==(const BroadcastError&, const BroadcastError&) = default;
};

inline std::string text(const BroadcastError& e) {
  switch (e.kind) {
    case BroadcastError::Kind::Closed:
      return "channel closed";
    case BroadcastError::Kind::Empty:
      return "channel empty";
    case BroadcastError::Kind::Lagged:
      return fmt::format("receiver lagged behind by {} values", e.missed);
  }
  return "channel closed";
}

template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  std::size_t capacity;
  std::deque<T> ring;           // the newest values, oldest first
  std::uint64_t first_seq = 0;  // sequence number of ring.front()
  std::uint64_t receivers = 0;
  std::size_t senders = 1;
  Listeners waiters;

  std::uint64_t next_seq() const { return first_seq + ring.size(); }
};

}  // namespace detail

template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  Broadcast(const Broadcast& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Broadcast(Broadcast&&) noexcept = default;
  Broadcast& operator=(Broadcast other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Broadcast() {
    if (!state_) return;
    Wakeups wake;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->waiters.wake_all(wake);
  }

  // Keeps the value for the receivers and returns how many receivers there are now.
  std::uint64_t send(T value) {
    Wakeups wake;
    std::lock_guard lock(state_->mutex);
    state_->ring.push_back(std::move(value));
    if (state_->ring.size() > state_->capacity) {
      state_->ring.pop_front();
      ++state_->first_seq;
    }
    state_->waiters.wake_all(wake);
    return state_->receivers;
  }

  // A receiver of the values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::uint64_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  using select_result = std::expected<T, BroadcastError>;

  BroadcastReceiver(const BroadcastReceiver& other) : state_(other.state_), next_(other.next_) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(next_, other.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // The next value, Lagged(missed) once after falling behind, or Closed.
  asio::awaitable<std::expected<T, BroadcastError>> recv() { return take(*this); }

  // As recv(), with Empty when nothing new is there yet.
  [[nodiscard]] std::expected<T, BroadcastError> try_recv() {
    if (auto r = try_select()) return std::move(*r);
    return std::unexpected(BroadcastError{BroadcastError::Kind::Empty});
  }

  std::optional<select_result> try_select() {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    if (next_ < s.first_seq) {
      const std::uint64_t missed = s.first_seq - next_;
      next_ = s.first_seq;
      return select_result(std::unexpected(BroadcastError{BroadcastError::Kind::Lagged, missed}));
    }
    if (next_ < s.next_seq()) {
      T value = s.ring[static_cast<std::size_t>(next_ - s.first_seq)];
      ++next_;
      return select_result(std::move(value));
    }
    if (s.senders == 0)
      return select_result(std::unexpected(BroadcastError{BroadcastError::Kind::Closed}));
    return std::nullopt;
  }
  void listen(const std::shared_ptr<Wakeup>& w) {
    state_->waiters.listen(state_->mutex, w,
                           [&] { return next_ != state_->next_seq() || state_->senders == 0; });
  }
  void unlisten(const std::shared_ptr<Wakeup>& w) { state_->waiters.unlisten(state_->mutex, w); }

 private:
  friend class Broadcast<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->next_seq();
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

}  // namespace quillmere::base::async
