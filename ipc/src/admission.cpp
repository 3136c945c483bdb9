#include "admission.hpp"

#include <utility>

namespace quillmere::ipc::server {

Admission::Ticket::Ticket(Ticket&& other) noexcept
    : admission_(std::move(other.admission_)), order_(other.order_) {}

Admission::Ticket& Admission::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    admission_ = std::move(other.admission_);
    order_ = other.order_;
  }
  return *this;
}

Admission::Ticket::~Ticket() { release(); }

void Admission::Ticket::served() {
  if (!admission_) return;
  std::lock_guard lock(admission_->mutex_);
  if (auto at = admission_->entries_.find(order_); at != admission_->entries_.end())
    at->second.served = true;
}

void Admission::Ticket::release() {
  if (!admission_) return;
  {
    std::lock_guard lock(admission_->mutex_);
    if (auto at = admission_->entries_.find(order_); at != admission_->entries_.end())
      admission_->remove_locked(at);
  }
  admission_.reset();
}

void Admission::remove_locked(std::map<std::uint64_t, Entry>::iterator at) {
  if (auto user = per_user_.find(at->second.client.user); user != per_user_.end()) {
    if (--user->second == 0) per_user_.erase(user);
  }
  entries_.erase(at);
}

// Cuts off one connection to make room: the oldest that has no whole frame yet, else the oldest
// of the ordinary user holding the most.
bool Admission::displace_locked() {
  auto victim = entries_.end();
  for (auto at = entries_.begin(); at != entries_.end(); ++at) {
    if (!at->second.served) {
      victim = at;
      break;
    }
  }
  if (victim == entries_.end()) {
    std::size_t most = 0;
    for (auto at = entries_.begin(); at != entries_.end(); ++at) {
      if (at->second.client.privileged) continue;
      const std::size_t held = per_user_[at->second.client.user];
      if (held > most) {
        most = held;
        victim = at;
      }
    }
  }
  if (victim == entries_.end()) return false;
  std::function<void()> cut = std::move(victim->second.cut);
  remove_locked(victim);
  if (cut) cut();
  return true;
}

std::optional<Admission::Admitted> Admission::admit(const ClientIdentity& client,
                                                    std::function<void()> cut) {
  std::lock_guard lock(mutex_);
  bool displaced = false;
  if (client.privileged) {
    if (entries_.size() >= limit_) {
      if (!displace_locked()) return std::nullopt;
      displaced = true;
    }
  } else {
    // One place stays for the privileged; one user holds at most half.
    if (entries_.size() + 1 >= limit_) return std::nullopt;
    const auto held = per_user_.find(client.user);
    if (held != per_user_.end() && held->second >= limit_ / 2) return std::nullopt;
  }
  const std::uint64_t order = next_order_++;
  entries_.emplace(order, Entry{client, false, std::move(cut)});
  ++per_user_[client.user];
  return Admitted{Ticket(shared_from_this(), order), displaced};
}

std::size_t Admission::limit_met(const ClientIdentity& client) const {
  std::lock_guard lock(mutex_);
  const auto held = per_user_.find(client.user);
  if (!client.privileged && held != per_user_.end() && held->second >= limit_ / 2)
    return limit_ / 2;
  return client.privileged ? limit_ : limit_ - 1;
}

std::size_t Admission::open() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace quillmere::ipc::server
