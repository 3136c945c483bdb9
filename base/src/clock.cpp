#include "quillmere/base/clock.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>
#if defined(_WIN32)
#include <asio/detail/thread.hpp>
#include <type_traits>
#endif

namespace quillmere::base::clock {

#if defined(_WIN32)
// Every source takes asio's own Windows threads (base/CMakeLists.txt): one that took POSIX threads
// because it included <pthread.h> first would start and join the same thread the other way.
static_assert(std::is_same_v<asio::detail::thread, asio::detail::win_thread>,
              "asio must use one kind of thread in every source");
#endif
namespace {

std::atomic<bool> virtual_mode{false};
std::atomic<std::int64_t> virtual_now{0};
// Earliest future deadline that the reactor reported since advance() last reset it.
std::atomic<std::int64_t> next_deadline{std::numeric_limits<std::int64_t>::max()};

void note_deadline(std::int64_t at) {
  std::int64_t seen = next_deadline.load(std::memory_order_relaxed);
  while (at < seen && !next_deadline.compare_exchange_weak(seen, at, std::memory_order_relaxed)) {
  }
}

// Makes io collect every timer that is due by now, including ours under the moved virtual time,
// and runs the handlers that were ready before; gives how many of those ran. A steady-clock timer
// that is long due becomes the earliest of all timers, so the reactor looks at its timer queues at
// once; the poke is waited for rather than polled, since a poll may come before the loop has
// learnt that timers are due.
std::size_t collect_due_timers(asio::io_context& io) {
  auto fired = std::make_shared<bool>(false);
  auto poke = std::make_shared<asio::steady_timer>(io);
  poke->expires_at(asio::steady_timer::time_point{});
  poke->async_wait([poke, fired](const asio::error_code&) { *fired = true; });
  std::size_t ran = 0;
  while (!*fired) {
    ran += io.run_one();
    if (!*fired && io.stopped()) io.restart();
  }
  return ran - 1;  // the poke's own handler is not one of them
}

std::mutex pending_mutex;
std::vector<const PendingInput*> pending_sources;

bool input_waiting(const asio::io_context& io) {
  std::lock_guard lock(pending_mutex);
  return std::any_of(pending_sources.begin(), pending_sources.end(),
                     [&](const PendingInput* p) { return p->context() == &io && p->waiting(); });
}

// While a source holds input that io has not been told of, lets io wait (in real time, a second
// at most) for the news; gives whether a handler ran meanwhile.
bool let_waiting_input_in(asio::io_context& io) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (input_waiting(io) && std::chrono::steady_clock::now() < give_up) {
    if (io.stopped()) io.restart();
    if (io.run_one_for(std::chrono::milliseconds(1)) > 0) return true;
  }
  return false;
}

void drain(asio::io_context& io) {
  // Each round collects the due timers and runs every handler that is ready; stop after a round
  // that found nothing to do and no input on its way (io is then stopped if it has no work left,
  // as after a poll).
  for (;;) {
    if (io.stopped()) io.restart();
    std::size_t ran = collect_due_timers(io);
    while (const std::size_t n = io.poll()) {
      ran += n;
      if (io.stopped()) io.restart();
    }
    if (ran == 0 && !let_waiting_input_in(io)) break;
  }
}

}  // namespace

Clock::time_point Clock::now() noexcept {
  if (virtual_mode.load(std::memory_order_acquire)) {
    return time_point(duration(virtual_now.load(std::memory_order_acquire)));
  }
  return time_point(
      std::chrono::duration_cast<duration>(std::chrono::steady_clock::now().time_since_epoch()));
}

std::uint64_t now_ns() noexcept {
  return static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
}

Clock::duration WaitTraits::to_wait_duration(const Clock::duration& d) {
  if (!virtual_mode.load(std::memory_order_acquire)) return d;
  if (d <= Clock::duration::zero()) return Clock::duration::zero();
  // Under virtual time the reactor must never wake for one of our timers in real time: it sleeps
  // "forever", and advance() moves the time to the noted deadline and has the timer collected.
  note_deadline(virtual_now.load(std::memory_order_acquire) + d.count());
  return Clock::duration::max();
}

Clock::duration WaitTraits::to_wait_duration(const Clock::time_point& t) {
  return to_wait_duration(t - Clock::now());
}

bool is_virtual() noexcept { return virtual_mode.load(std::memory_order_acquire); }

namespace {
std::atomic<int> virtual_depth{0};
}

VirtualTime::VirtualTime() {
  if (virtual_depth.fetch_add(1) == 0) {
    virtual_now.store(origin.time_since_epoch().count(), std::memory_order_release);
    next_deadline.store(std::numeric_limits<std::int64_t>::max());
    virtual_mode.store(true, std::memory_order_release);
  }
}

VirtualTime::~VirtualTime() {
  if (virtual_depth.fetch_sub(1) == 1) virtual_mode.store(false, std::memory_order_release);
}

PendingInput::PendingInput(const asio::execution_context& context, std::function<bool()> waiting)
    : context_(&context), waiting_(std::move(waiting)) {
  std::lock_guard lock(pending_mutex);
  pending_sources.push_back(this);
}

PendingInput::~PendingInput() {
  std::lock_guard lock(pending_mutex);
  std::erase(pending_sources, this);
}

void run_ready(asio::io_context& io) { drain(io); }

void advance_by(asio::io_context& io, Duration d) {
  if (!is_virtual()) throw std::logic_error("clock::advance needs virtual time");
  const std::int64_t target = virtual_now.load() + std::max<Duration>(d, Duration::zero()).count();
  while (true) {
    next_deadline.store(std::numeric_limits<std::int64_t>::max());
    drain(io);
    const std::int64_t next = next_deadline.load();
    const std::int64_t now = virtual_now.load();
    if (next > target || next <= now) break;
    virtual_now.store(next, std::memory_order_release);
  }
  virtual_now.store(target, std::memory_order_release);
  drain(io);
}

}  // namespace quillmere::base::clock
