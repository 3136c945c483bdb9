#pragma once
// Many-producer, one-consumer channels. Values arrive in send order. The receiver gets Closed once
// every sender is gone (or it closed the channel itself) and the queue is drained; senders get
// Closed once the receiver is gone or closed. A bounded channel makes send() wait for room.

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "quillmere/base/async/error.hpp"
#include "quillmere/base/async/wakeup.hpp"

namespace quillmere::base::async {

template <class T>
class Sender;
template <class T>
class BoundedSender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel();
template <class T>
std::pair<BoundedSender<T>, Receiver<T>> bounded_channel(std::size_t capacity);

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_open = true;  // false once the receiver closed or went away
  Listeners receiver_waiters;
  Listeners sender_waiters;

  void drop_sender() {
    Wakeups wake;
    std::lock_guard lock(mutex);
    if (--senders == 0) receiver_waiters.wake_all(wake);
  }
  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }
  void close_receiver() {
    Wakeups wake;
    std::lock_guard lock(mutex);
    receiver_open = false;
    sender_waiters.wake_all(wake);
    receiver_waiters.wake_all(wake);
  }
  // Caller holds the mutex; `wake` fires the receiver's waiters after the caller releases it.
  [[nodiscard]] std::expected<void, AsyncError> push_locked(T&& value, Wakeups& wake) {
    if (!receiver_open) return std::unexpected(AsyncError::Closed);
    if (queue.size() >= capacity) return std::unexpected(AsyncError::Full);
    queue.push_back(std::move(value));
    receiver_waiters.wake_all(wake);
    return {};
  }
};

template <class T>
class SenderBase {
 public:
  SenderBase(const SenderBase& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  SenderBase(SenderBase&&) noexcept = default;
  SenderBase& operator=(SenderBase other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~SenderBase() {
    if (state_) state_->drop_sender();
  }

  // True when the receiver is gone or closed.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_open;
  }

 protected:
  explicit SenderBase(std::shared_ptr<ChannelState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<ChannelState<T>> state_;
};

}  // namespace detail

template <class T>
class Receiver {
 public:
  using select_result = std::expected<T, AsyncError>;

  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      if (state_) state_->close_receiver();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() {
    if (state_) state_->close_receiver();
  }

  // The next value; Closed when no sender is left (or close() was called) and nothing is queued.
  // `resume` says how a wait for it resumes the receiver once a sender has sent (wakeup.hpp).
  asio::awaitable<std::expected<T, AsyncError>> recv(Resume resume = Resume::Posted) {
    return take(*this, resume);
  }

  // The next value if one is queued: Empty when none is but senders remain.
  [[nodiscard]] std::expected<T, AsyncError> try_recv() {
    if (auto r = try_select()) return std::move(*r);
    return std::unexpected(AsyncError::Empty);
  }

  // Refuses further sends; what is queued can still be received.
  void close() { state_->close_receiver(); }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  std::optional<select_result> try_select() {
    Wakeups wake;
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) {
      // Built in place from the queue's front: moving a finished result into the optional
      // makes GCC 12 think an expected's unused member is read uninitialised.
      std::optional<select_result> taken(std::in_place, std::move(state_->queue.front()));
      state_->queue.pop_front();
      state_->sender_waiters.wake_all(wake);
      return taken;
    }
    if (state_->senders == 0 || !state_->receiver_open) {
      return std::optional<select_result>(std::in_place, std::unexpect, AsyncError::Closed);
    }
    return std::nullopt;
  }
  void listen(const std::shared_ptr<Wakeup>& w) {
    state_->receiver_waiters.listen(state_->mutex, w, [&] {
      return !state_->queue.empty() || state_->senders == 0 || !state_->receiver_open;
    });
  }
  void unlisten(const std::shared_ptr<Wakeup>& w) {
    state_->receiver_waiters.unlisten(state_->mutex, w);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  template <class U>
  friend std::pair<BoundedSender<U>, Receiver<U>> bounded_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Sender of an unbounded channel: send never waits.
template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  // Closed when the receiver is gone or closed (the value is dropped).
  [[nodiscard]] std::expected<void, AsyncError> send(T value) {
    Wakeups wake;
    std::lock_guard lock(this->state_->mutex);
    return this->state_->push_locked(std::move(value), wake);
  }
  // The same, with the receiver's wake-up left to `wake`: it fires when the caller lets `wake`
  // go, which may be after a lock the caller holds around this call.
  [[nodiscard]] std::expected<void, AsyncError> send(T value, Wakeups& wake) {
    std::lock_guard lock(this->state_->mutex);
    return this->state_->push_locked(std::move(value), wake);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  using detail::SenderBase<T>::SenderBase;
};

// Sender of a bounded channel.
template <class T>
class BoundedSender : public detail::SenderBase<T> {
 public:
  // Waits while the channel is full; Closed when the receiver is gone or closed.
  asio::awaitable<std::expected<void, AsyncError>> send(T value) {
    while (true) {
      auto w = Wakeup::create();
      {
        Wakeups wake;
        std::lock_guard lock(this->state_->mutex);
        auto r = this->state_->push_locked(std::move(value), wake);
        if (r || r.error() == AsyncError::Closed) co_return r;
        this->state_->sender_waiters.add(w);
      }
      struct Unlisten {
        detail::ChannelState<T>& s;
        std::shared_ptr<Wakeup>& w;
        ~Unlisten() {
          std::lock_guard lock(s.mutex);
          s.sender_waiters.remove(w);
        }
      } unlisten{*this->state_, w};
      auto waiting = wait(w);
      co_await std::move(waiting);
    }
  }

  // Full when there is no room, Closed when the receiver is gone or closed.
  [[nodiscard]] std::expected<void, AsyncError> try_send(T value) {
    Wakeups wake;
    std::lock_guard lock(this->state_->mutex);
    return this->state_->push_locked(std::move(value), wake);
  }

 private:
  template <class U>
  friend std::pair<BoundedSender<U>, Receiver<U>> bounded_channel(std::size_t);
  using detail::SenderBase<T>::SenderBase;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
  return {Sender<T>(s), Receiver<T>(s)};
}

// capacity 0 is taken as 1.
template <class T>
std::pair<BoundedSender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {BoundedSender<T>(s), Receiver<T>(s)};
}

}  // namespace quillmere::base::async
