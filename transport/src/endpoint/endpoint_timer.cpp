// The endpoint's one timer wait, shared by the deadlines of all its connections.
#include <algorithm>

#include "endpoint/engine_support.hpp"

#if defined(__linux__)
#include <sys/timerfd.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#endif

namespace quillmere::transport::quic {

#if defined(__linux__)
struct EndpointTimer::Fd {
  explicit Fd(const asio::any_io_executor& ex, int fd) : descriptor(ex, fd) {}
  asio::posix::stream_descriptor descriptor;
  bool waiting = false;
};
#endif

EndpointTimer::EndpointTimer(const asio::any_io_executor& ex) : timer_(ex) {
#if defined(__linux__)
  if (base::clock::is_virtual()) return;
  const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd >= 0) fd_ = std::make_unique<Fd>(ex, fd);  // without one, the clock's timer serves
#endif
}

EndpointTimer::~EndpointTimer() = default;

void EndpointTimer::set(ngtcp2_tstamp at, std::function<void()> fired) {
#if defined(__linux__)
  if (fd_) {
    // The wait is queued before the timer is armed, and the expiry read off before the next
    // wait (wait_ended), so that each expiry is a fresh edge for the reactor to report.
    if (!fd_->waiting) {
      fd_->waiting = true;
      fd_->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                 [fired = std::move(fired)](std::error_code ec) {
                                   if (!ec) fired();
                                 });
    }
    const ngtcp2_tstamp now = now_ts();
    // A zero value would disarm the timer: a deadline already due fires after a nanosecond.
    const ngtcp2_tstamp wait = at > now ? at - now : 1;
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(wait / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(wait % 1'000'000'000);
    ::timerfd_settime(fd_->descriptor.native_handle(), 0, &spec, nullptr);
    return;
  }
#endif
  timer_.expires_at(
      base::clock::TimePoint(base::clock::Duration(static_cast<base::clock::Duration::rep>(at))));
  timer_.async_wait([fired = std::move(fired)](std::error_code ec) {
    if (!ec) fired();
  });
}

void EndpointTimer::cancel() {
#if defined(__linux__)
  if (fd_) {
    // Disarmed; a wait still queued stays for the next set().
    const itimerspec spec{};
    ::timerfd_settime(fd_->descriptor.native_handle(), 0, &spec, nullptr);
    return;
  }
#endif
  timer_.cancel();
}

void EndpointTimer::wait_ended() {
#if defined(__linux__)
  if (fd_) {
    fd_->waiting = false;
    std::uint64_t expiries = 0;
    (void)!::read(fd_->descriptor.native_handle(), &expiries, sizeof expiries);
  }
#endif
}

bool EndpointTimer::is_descriptor() const {
#if defined(__linux__)
  return fd_ != nullptr;
#else
  return false;
#endif
}

ngtcp2_tstamp EndpointCore::coalesced(ngtcp2_tstamp deadline, bool server) const {
  if (deadline == kNoDeadline || !timer_.is_descriptor()) return deadline;
  if (deadline < now_ts() + kTimerQuietMove) return deadline;
  const ngtcp2_tstamp offset = server ? kQuietGrid / 2 : 0;
  return (deadline - offset + kQuietGrid - 1) / kQuietGrid * kQuietGrid + offset;
}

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
  timer_.set(earliest_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->on_timer();
  });
}

void EndpointCore::on_timer() {
  // Let go of once the lock is released.
  std::vector<std::shared_ptr<ConnCore>> due;
  std::vector<std::shared_ptr<ConnCore>> touched;
  Locked locked(*sync_, Wake::Dispatch);
  timer_.wait_ended();
  timer_at_.reset();
  // The batch's end sets the wait again, also when it fired before any deadline was due.
  TimerBatch batch(*this);
  // Datagrams that came with the expiry are read first. Both ends of an idle link restart their
  // keep-alive from the same exchange, so the peer's PING often arrives just as ours falls due;
  // read first, it restarts ours and is only acknowledged, and the link carries one PING and one
  // ACK per keep-alive instead of two of each.
  if (timer_.is_descriptor() && !shut_ && !reading_posted_) read_socket(touched, 1);
  const ngtcp2_tstamp now = now_ts();
  for (const auto& c : live_)
    if (c->deadline() <= now) due.push_back(c);
  if (due.empty()) ++timer_counts_.fired_idle;
  for (auto& c : due) c->on_timer();
}

EndpointCore::TimerCounts EndpointCore::timer_counts() const {
  std::lock_guard lock(sync_->mutex);
  return timer_counts_;
}

}  // namespace quillmere::transport::quic
