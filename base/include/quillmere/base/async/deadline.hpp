#pragma once
// A one-shot deadline usable as a select source: ready once its instant has come, then unset
// until it is set again; none set: never ready. Not thread-safe: it belongs to the one task that
// selects on it.

#include <asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "quillmere/base/async/wakeup.hpp"
#include "quillmere/base/clock.hpp"

namespace quillmere::base::async {

class Deadline {
 public:
  using select_result = clock::TimePoint;

  explicit Deadline(const asio::any_io_executor& executor) : timer_(executor) {}

  void set(std::optional<clock::TimePoint> at) {
    if (!at) timer_.disarm();
    at_ = at;
  }

  std::optional<select_result> try_select() {
    if (!at_ || clock::Clock::now() < *at_) return std::nullopt;
    return std::exchange(at_, std::nullopt);
  }
  void listen(const std::shared_ptr<Wakeup>& w) {
    if (!at_) return;
    if (clock::Clock::now() >= *at_) {
      w->fire();
      return;
    }
    timer_.listen(*at_, w);
  }
  void unlisten(const std::shared_ptr<Wakeup>& w) { timer_.unlisten(w); }

 private:
  ArmedTimer<clock::Timer> timer_;
  std::optional<clock::TimePoint> at_;
};

}  // namespace quillmere::base::async
