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

void PendingWaits::remove(PendingWait& wait) {
  std::lock_guard lock(mutex_);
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

void PendingWaits::shutdown() {
  while (true) {
    std::shared_ptr<Wakeup> owner;
    const PendingWait* wait = nullptr;
    {
      std::lock_guard lock(mutex_);
      shut_ = true;
      if (!head_) return;
      PendingWait* first = head_;
      head_ = first->next;
      if (head_) head_->prev = nullptr;
      first->listed = false;
      first->next = nullptr;
      owner = first->owner.lock();
      wait = first;
    }
    // A Wakeup already on its way out destroys its wait itself.
    if (!owner) continue;
    // Destroyed outside every lock: the waiting coroutine's frame goes with it, and its unwinding
    // may end other waits of this context.
    std::unique_ptr<PendingWait> taken = owner->take_pending(wait);
  }
}

}  // namespace quillmere::base::async::detail
