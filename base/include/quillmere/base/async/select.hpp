#pragma once
// select(): waits on several sources and takes exactly one result from one of them. Each pass
// starts at a randomly chosen source so that a busy source cannot starve the others, and only the
// chosen source gives anything up: the others keep their values for the next pass.
//
//   auto r = co_await async::select(stop, commands, changes, tick);
//   switch (r.index()) { case 0: ... std::get<0>(r) ... }

#include <array>
#include <cstddef>
#include <optional>
#include <random>
#include <tuple>
#include <utility>
#include <variant>

#include "quillmere/base/async/wakeup.hpp"
#include "quillmere/base/clock.hpp"

namespace quillmere::base::async {

namespace detail {
std::size_t random_below(std::size_t n);
}

template <Selectable... S>
requires(sizeof...(S) >
         0) asio::awaitable<std::variant<typename S::select_result...>> select(S&... sources) {
  using Result = std::variant<typename S::select_result...>;
  constexpr std::size_t n = sizeof...(S);
  std::tuple<S&...> all(sources...);
  while (true) {
    const std::size_t start = detail::random_below(n);
    std::optional<Result> got;
    for (std::size_t k = 0; k < n && !got; ++k) {
      const std::size_t i = (start + k) % n;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (([&] {
           if (i == I && !got) {
             if (auto r = std::get<I>(all).try_select())
               got.emplace(std::in_place_index<I>, std::move(*r));
           }
         }()),
         ...);
      }
      (std::index_sequence_for<S...>{});
    }
    if (got) co_return std::move(*got);
    co_await wait_ready(sources...);
  }
}

// A periodic tick usable as a select source: ready once per period, the first time one period
// after construction. Ticks missed while nobody looked are not made up: the next one is a full
// period after the late one was taken. The result is the deadline the tick was due at.
class Interval {
 public:
  using select_result = clock::TimePoint;

  template <class Executor>
  Interval(const Executor& ex, clock::Duration period)
      : timer_(ex), period_(period), next_(clock::Clock::now() + period) {}

  asio::awaitable<clock::TimePoint> tick() { return take(*this); }

  std::optional<select_result> try_select() {
    const auto now = clock::Clock::now();
    if (now < next_) return std::nullopt;
    const auto due = next_;
    next_ += period_;
    if (next_ <= now) next_ = now + period_;
    return due;
  }
  // Not thread-safe: listen/unlisten come from the one task that owns the Interval.
  void listen(const std::shared_ptr<Wakeup>& w) {
    if (clock::Clock::now() >= next_) {
      w->fire();
      return;
    }
    timer_.listen(next_, w);
  }
  void unlisten(const std::shared_ptr<Wakeup>& w) { timer_.unlisten(w); }

 private:
  ArmedTimer<clock::Timer> timer_;
  clock::Duration period_;
  clock::TimePoint next_;
};

}  // namespace quillmere::base::async
