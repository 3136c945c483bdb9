#include "quillmere/base/async/wakeup.hpp"

#include <utility>

namespace quillmere::base::async::detail {

asio::execution_context::id PendingWaits::id;

PendingWait::~PendingWait() { leave(); }

void PendingWait::leave() {
  if (home) std::exchange(home, nullptr)->remove(*this);
}

void PendingWait::keep_in(asio::execution_context& context, std::weak_ptr<Wakeup> holder) {
  owner = std::move(holder);
  home = &asio::use_service<PendingWaits>(context);
  home->add(*this);
}

void PendingWaits::add(PendingWait& wait) {
  std::lock_guard lock(mutex_);
  // A wait begun while the context shuts down is not kept: nothing would destroy it.
  if (shut_) return;
  wait.listed = true;
  wait.prev = nullptr;
  wait.next = head_;
  if (head_) head_->prev = &wait;
  head_ = &wait;
}

void PendingWaits::unlink(PendingWait& wait) {
  if (!wait.listed) return;
  wait.listed = false;
  if (wait.prev) {
    wait.prev->next = wait.next;
  } else {
    head_ = wait.next;
  }
  if (wait.next) wait.next->prev = wait.prev;
  wait.prev = wait.next = nullptr;
}

bool PendingWaits::listed(const PendingWait* wait) const {
  for (const PendingWait* w = head_; w != nullptr; w = w->next)
    if (w == wait) return true;
  return false;
}

void PendingWaits::remove(PendingWait& wait) {
  std::lock_guard lock(mutex_);
  unlink(wait);
  if (shut_) left_.notify_all();
}

void PendingWaits::shutdown() {
  std::unique_lock lock(mutex_);
  shut_ = true;
  while (head_) {
    PendingWait* first = head_;
    std::shared_ptr<Wakeup> owner = first->owner.lock();
    // A Wakeup already on its way out destroys its wait itself.
    if (!owner) {
      unlink(*first);
      continue;
    }
    lock.unlock();
    std::unique_ptr<PendingWait> taken = owner->take_pending(first);
    if (taken) {
      {
        std::lock_guard relock(mutex_);
        unlink(*first);
      }
      // Destroyed outside every lock: the waiting coroutine's frame goes with it, and its
      // unwinding may end other waits of this context.
      taken.reset();
      owner.reset();
      lock.lock();
      continue;
    }
    owner.reset();
    lock.lock();
    // A fire or a cancellation on another thread took it and is completing it: that posts into
    // this context and gives up the work it holds before leaving the list, so the context must
    // not go before. Only the address is compared: the wait may be gone already.
    left_.wait(lock, [&] { return !listed(first); });
  }
}

}  // namespace quillmere::base::async::detail
