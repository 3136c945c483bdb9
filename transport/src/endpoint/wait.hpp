#pragma once
// How the QUIC engine serialises its work and wakes the coroutines that wait on it.
//
// One mutex per endpoint (Sync) guards every piece of engine state: the socket, the connection-id
// map, each ngtcp2 connection and each stream buffer. An operation takes the lock on the caller's
// own thread, does what can be done at once and returns without a hop to another executor: a
// read with data waiting, a write with room in the window, an accept with a connection queued.
// Only an operation that cannot complete parks its coroutine on a Signal.
//
// Signals are notified under the lock, often from inside ngtcp2 callbacks. Woken handlers are
// collected and run only once the lock is released (Locked's destructor): dispatched (run at once
// when the waiter's executor belongs to the current thread) after socket and timer work, posted
// after an application's own call, so that a call never runs another task's code inside it. A
// waiter lives in the waiting coroutine's frame, so parking allocates nothing.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quillmere::transport::quic {

// The handler of a parked coroutine: completes with true when woken, false when cancelled.
using WaitHandler = asio::async_result<asio::use_awaitable_t<>, void(bool)>::handler_type;

struct Sync {
  std::mutex mutex;
  // Handlers woken under the lock, with their result; run once it is released, those of signals
  // that wake first (woken_first) before the others.
  std::vector<std::pair<WaitHandler, bool>> woken_first;
  std::vector<std::pair<WaitHandler, bool>> woken;
  // What must be destroyed only once the lock is released: references whose destructors may
  // reach the engine again (a finished connection, abandoned waiters).
  std::vector<std::shared_ptr<void>> released;
  std::vector<WaitHandler> dropped;

  // Whether the calling thread holds this lock (a destructor must then defer its work).
  bool held_here() const;
};

// The lock the calling thread holds, if any (held_lock.cpp). Kept in a source of its own: clang 16
// keeps a thread-local variable's address across a co_await, so code inlined into a coroutine of
// the engine would read and write the first thread's marker after resuming on another.
const Sync* held_lock();
void set_held_lock(const Sync* sync);

enum class Wake { Dispatch, Post };

// Holds an endpoint's lock. On destruction it releases the lock, drops what was set aside and
// runs the woken handlers.
class Locked {
 public:
  explicit Locked(Sync& sync, Wake wake = Wake::Post);
  ~Locked();
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Sync& sync_;
  Wake wake_;
  const Sync* outer_;
};

// Wakes every coroutine parked on it; woken coroutines re-check their condition.
class Signal {
 public:
  // A signal that wakes first has its coroutines run before those of other signals woken under
  // the same lock (a link's messages before a Copy's next piece, which may take a while).
  explicit Signal(std::shared_ptr<Sync> sync, bool wakes_first = false)
      : sync_(std::move(sync)), wakes_first_(wakes_first) {}
  ~Signal() { abandon(); }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Lock held: wakes every parked coroutine.
  void notify() {
    auto& woken = wakes_first_ ? sync_->woken_first : sync_->woken;
    for (auto* node : parked_) {
      woken.emplace_back(std::move(*node->handler), true);
      node->handler.reset();
    }
    parked_.clear();
  }
  bool has_waiters() const { return !parked_.empty(); }

  // Lock held: forgets every parked coroutine without waking it (the loop that would resume it
  // is gone); the handlers are destroyed once the lock is released.
  void abandon() {
    for (auto* node : parked_) {
      sync_->dropped.push_back(std::move(*node->handler));
      node->handler.reset();
    }
    parked_.clear();
  }

  // Lock not held. Parks the calling coroutine unless `ready()`, checked under the lock, holds
  // already. Completes with true when woken (or ready), false when the caller was cancelled.
  template <class Ready>
  asio::awaitable<bool> wait(Ready ready) {
    Node node;
    auto initiation = [this, &node, &ready](WaitHandler handler) {
      std::unique_lock lock(sync_->mutex);
      if (ready()) {
        lock.unlock();
        auto ex = handler.get_executor();
        asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(true); });
        return;
      }
      auto slot = asio::get_associated_cancellation_slot(handler);
      node.handler.emplace(std::move(handler));
      node.owner = this;
      parked_.push_back(&node);
      if (slot.is_connected()) {
        // The node lives in this coroutine's frame, which stays until the coroutine resumes; asio
        // clears the slot before resuming it, so the node outlives every emission.
        slot.assign([sync = sync_, &node](asio::cancellation_type) {
          std::unique_lock lock(sync->mutex);
          if (!node.handler) return;  // already woken
          std::erase(node.owner->parked_, &node);
          auto h = std::move(*node.handler);
          node.handler.reset();
          lock.unlock();
          auto ex = h.get_executor();
          asio::post(ex, [h = std::move(h)]() mutable { std::move(h)(false); });
        });
      }
    };
    auto woke = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        std::move(initiation), asio::use_awaitable);
    co_return woke;
  }

 private:
  struct Node {
    std::optional<WaitHandler> handler;
    Signal* owner = nullptr;
  };

  std::shared_ptr<Sync> sync_;
  bool wakes_first_;
  std::vector<Node*> parked_;
};

}  // namespace quillmere::transport::quic
