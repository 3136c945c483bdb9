// The endpoint's one timer wait, shared by the deadlines of all its connections.
#include <algorithm>

#include "endpoint/engine_support.hpp"

namespace quillmere::transport::quic {

void EndpointCore::deadline_moved(ngtcp2_tstamp before, ngtcp2_tstamp after) {
  if (after < before) {
    earliest_ = std::min(earliest_, after);
  } else {
    // The connection that held the earliest deadline may no longer: look again when settling.
    if (before <= earliest_) earliest_stale_ = true;
    if (timer_at_ && after != kNoDeadline && after > *timer_at_) {
      const ngtcp2_tstamp now = now_ts();
      const ngtcp2_tstamp left = *timer_at_ > now ? *timer_at_ - now : 0;
      if (after - *timer_at_ > std::max(kTimerQuietMove, left)) timer_quiet_ = true;
    }
  }
  settle_timer();
}

void EndpointCore::settle_timer() {
  // The pending wait is moved when the earliest deadline comes before it, and when a connection
  // went quiet (its deadline went later by more than kTimerQuietMove and than the wait had left),
  // such as an idle link's jump from an acknowledgement's deadline to its next keep-alive, which
  // a wait left where it was would wake the loop for. A link in a steady exchange moves its
  // deadline back and forth by a few milliseconds with every packet; moving the wait each time
  // would cost a system call or two per packet, so those moves leave it alone: should it fire
  // before any deadline is due, it sets itself again.
  if (timer_batch_ > 0) return;
  if (earliest_stale_) {
    earliest_ = kNoDeadline;
    for (const auto& c : live_) earliest_ = std::min(earliest_, c->deadline());
    earliest_stale_ = false;
  }
  const bool quiet = std::exchange(timer_quiet_, false);
  if (earliest_ == kNoDeadline) {
    if (timer_at_) timer_.cancel();
    timer_at_.reset();
    return;
  }
  if (timer_at_ && earliest_ >= *timer_at_ && (!quiet || earliest_ - *timer_at_ <= kTimerSlack))
    return;
  timer_at_ = earliest_;
  ++timer_counts_.set;
  timer_.expires_at(base::clock::TimePoint(
      base::clock::Duration(static_cast<base::clock::Duration::rep>(earliest_))));
  timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_timer();
  });
}

void EndpointCore::on_timer() {
  std::vector<std::shared_ptr<ConnCore>> due;  // let go of once the lock is released
  Locked locked(*sync_, Wake::Dispatch);
  timer_at_.reset();
  const ngtcp2_tstamp now = now_ts();
  for (const auto& c : live_)
    if (c->deadline() <= now) due.push_back(c);
  if (due.empty()) ++timer_counts_.fired_idle;
  // The batch's end sets the wait again, also when it fired before any deadline was due.
  TimerBatch batch(*this);
  for (auto& c : due) c->on_timer();
}

EndpointCore::TimerCounts EndpointCore::timer_counts() const {
  std::lock_guard lock(sync_->mutex);
  return timer_counts_;
}

}  // namespace quillmere::transport::quic
