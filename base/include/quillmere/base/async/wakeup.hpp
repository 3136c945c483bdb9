#pragma once
// Wakeup: the one waiting primitive under every block of base/async. A coroutine waits on a
// Wakeup; whoever makes progress possible fires it. Sources (channels, watch cells, broadcast
// receivers, timers) keep a list of Wakeups to fire; a waiter always re-checks its source after
// waking and takes data synchronously, so a cancelled wait never loses a value.
//
// Completion goes through the waiter's associated executor (inline only where a firer asks for it
// and that executor allows it, see Resume), an outstanding wait counts as work of its executor,
// and per-operation cancellation (asio cancellation slots, used by task abort and the awaitable
// operators) completes the wait with operation_aborted.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_error.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace quillmere::base::async {

// The completion token to use inside coroutines: asio errors arrive as values in a tuple.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

class Wakeup;

// How a fired wait resumes its coroutine on the waiter's executor. Posted: as a handler of its
// own, which on a pool may wake another idle thread for it. Continued: as a continuation of the
// handler that fired it (asio::defer): when the firing thread runs the waiter's executor, the
// waiter runs on that thread right after the firing handler returns, with no other thread woken.
// For a waiter that the firing work merely hands its result to, such as a request waiting for
// the answer its connection's reader has just read. InPlace: in the firing thread, before fire()
// returns, when that thread may run the waiter's executor (it runs the io_context, and the
// waiter's strand is idle), otherwise as Posted. Only a firer asks for it (fire(), Wakeups), one
// that holds no lock and whose own state is settled, since the waiter runs on its stack until it
// next waits: unlike Continued, the waiter does not wait for the rest of the firing handler.
enum class Resume : std::uint8_t { Posted, Continued, InPlace };

namespace detail {

class PendingWaits;

// A wait a Wakeup holds, known to the PendingWaits of its executor's context while it is held.
struct PendingWait {
  PendingWait() = default;
  PendingWait(const PendingWait&) = delete;
  PendingWait& operator=(const PendingWait&) = delete;
  virtual ~PendingWait();
  virtual void complete(std::error_code ec) = 0;

  // Makes the wait known to the context of `context`'s PendingWaits.
  void keep_in(asio::execution_context& context, std::weak_ptr<Wakeup> holder);
  // Makes it unknown again. Called before the wait gives up the work it holds: once that is
  // released, the context may finish and go, PendingWaits with it.
  void leave();

  Resume resume = Resume::Posted;
  PendingWaits* home = nullptr;
  std::weak_ptr<Wakeup> owner;
  // Guarded by home's mutex.
  bool listed = false;
  PendingWait* prev = nullptr;
  PendingWait* next = nullptr;
};

// The waits held for one execution context. Its shutdown, which runs before the context's own
// scheduler shuts down, destroys each of them without running it, as asio does with its own
// pending operations: a coroutine left waiting would otherwise keep its frame, and the
// outstanding work that frame and the wait hold, for ever (on Windows the io_context's destructor
// waits until no work is outstanding).
class PendingWaits final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit PendingWaits(asio::execution_context& context) : service(context) {}

  void add(PendingWait& wait);
  void remove(PendingWait& wait);

 private:
  void shutdown() override;
  void unlink(PendingWait& wait);
  bool listed(const PendingWait* wait) const;

  std::mutex mutex_;
  std::condition_variable left_;
  PendingWait* head_ = nullptr;
  bool shut_ = false;
};

}  // namespace detail

// Who owns a waiting coroutine, and who may resume or destroy it, is one rule:
// - While a wait is pending, its completion handler, which owns the waiting coroutine's frames
//   (asio's coroutine handler is the coroutine's whole stack), is held in `pending_` and by
//   nothing else. The frames hold the Wakeup in turn, so neither goes while the wait is pending.
// - Exactly one of three takes the handler out of `pending_`, under the mutex: fire(), the wait's
//   cancellation, or the shutdown of the context of the waiter's executor. Whoever takes it owns
//   it from then on; the others find `pending_` empty and do nothing.
// - fire() and cancellation post the handler to the waiter's executor, never run it in place, so
//   the coroutine is resumed there alone (on a strand, never beside the code that began the wait).
//   A firer may ask for Resume::InPlace, which dispatches instead: the waiter then runs on the
//   firer's thread only where its executor allows it (its strand idle, its loop run here).
// - The shutdown destroys the handler without running it; asio then destroys the frames through
//   the same executor, which is shutting down too.
// Nothing else resumes or destroys a waiting frame.
class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  static std::shared_ptr<Wakeup> create(Resume resume = Resume::Posted) {
    return std::shared_ptr<Wakeup>(new Wakeup(resume));
  }

  // Completes the pending wait, or the next one at once. Safe from any thread. `how` InPlace
  // resumes a pending waiter in place where it can (Resume); otherwise the wait's own way holds.
  void fire(Resume how = Resume::Posted) {
    std::unique_ptr<Pending> p;
    {
      std::lock_guard lock(mutex_);
      fired_ = true;
      p = std::move(pending_);
    }
    if (!p) return;
    if (how == Resume::InPlace) p->resume = how;
    p->complete(std::error_code{});
  }

  bool fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }

  // One wait at a time. Completion signature void(std::error_code).
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [self = shared_from_this()](auto handler) { self->start(std::move(handler)); }, token);
  }

 private:
  explicit Wakeup(Resume resume) : resume_(resume) {}

  friend class detail::PendingWaits;
  using Pending = detail::PendingWait;

  template <class Handler>
  struct PendingOp final : Pending {
    using Executor = asio::associated_executor_t<Handler, asio::system_executor>;
    using WorkExecutor = std::decay_t<decltype(asio::prefer(
        std::declval<Executor>(), asio::execution::outstanding_work.tracked))>;

    explicit PendingOp(Handler h)
        : work(asio::prefer(asio::get_associated_executor(h, asio::system_executor()),
                            asio::execution::outstanding_work.tracked)),
          handler(std::move(h)) {}
    ~PendingOp() override {
      work.reset();
      leave();
    }

    // Posts and gives up its work while still listed: the context's shutdown waits for a wait
    // that is being completed elsewhere to leave its list, so the context is there for both.
    void complete(std::error_code ec) override {
      auto run = [h = std::move(handler), ec]() mutable { std::move(h)(ec); };
      if (resume == Resume::Continued) {
        asio::defer(*work, std::move(run));
      } else if (resume == Resume::InPlace) {
        asio::dispatch(*work, std::move(run));
      } else {
        asio::post(*work, std::move(run));
      }
      work.reset();
      leave();
    }

    std::optional<WorkExecutor> work;
    Handler handler;
  };

  template <class Handler>
  void start(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(mutex_);
    if (fired_) {
      lock.unlock();
      PendingOp<Handler> op(std::move(handler));
      op.resume = resume_;
      op.complete(std::error_code{});
      return;
    }
    const std::uint64_t id = ++wait_id_;
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), id](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto self = weak.lock()) self->cancel(id);
      });
    }
    auto op = std::make_unique<PendingOp<Handler>>(std::move(handler));
    op->resume = resume_;
    op->keep_in(asio::query(*op->work, asio::execution::context), weak_from_this());
    pending_ = std::move(op);
  }

  // The wait `wait`, if it is still the one held: for its context's shutdown to destroy.
  std::unique_ptr<Pending> take_pending(const Pending* wait) {
    std::lock_guard lock(mutex_);
    if (pending_.get() != wait) return nullptr;
    return std::move(pending_);
  }

  void cancel(std::uint64_t id) {
    std::unique_ptr<Pending> p;
    {
      std::lock_guard lock(mutex_);
      if (id != wait_id_ || !pending_) return;
      p = std::move(pending_);
    }
    p->complete(asio::error::operation_aborted);
  }

  const Resume resume_;
  mutable std::mutex mutex_;
  bool fired_ = false;
  std::uint64_t wait_id_ = 0;
  std::unique_ptr<Pending> pending_;
};

// Waits for the wakeup; cancellation (task abort, a losing awaitable-operator branch) unwinds the
// waiting coroutine with asio::system_error(operation_aborted), as asio's own operations do.
inline asio::awaitable<void> wait(std::shared_ptr<Wakeup> wakeup) {
  auto [ec] = co_await wakeup->async_wait(use_tuple);
  if (ec) throw asio::system_error(ec);
}

// Wake-ups taken from a source while its mutex is held, fired when this goes out of scope. Declare
// it before the source's lock_guard so that the firing comes after the mutex is released: a fired
// wait can end the waiting coroutine on the spot (an io_context being torn down destroys the
// posted completion at once), and that coroutine's unwinding unlistens from the same source.
class Wakeups {
 public:
  explicit Wakeups(Resume how = Resume::Posted) : how_(how) {}
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() {
    for (auto& w : list_) w->fire(how_);
  }
  void add(std::shared_ptr<Wakeup> w) { list_.push_back(std::move(w)); }
  void add(std::vector<std::shared_ptr<Wakeup>> more) {
    if (list_.empty()) {
      list_ = std::move(more);
    } else {
      for (auto& w : more) list_.push_back(std::move(w));
    }
  }

 private:
  Resume how_;
  std::vector<std::shared_ptr<Wakeup>> list_;
};

// The Wakeups a source fires when it changes; guarded by the source's own mutex.
class Listeners {
 public:
  void add(std::shared_ptr<Wakeup> w) { list_.push_back(std::move(w)); }
  void remove(const std::shared_ptr<Wakeup>& w) { std::erase(list_, w); }

  // A source's listen(): fires `w` at once when `ready()` holds under the source's `mutex` (the
  // source has something or has ended), else keeps it for the next change.
  template <class Ready>
  void listen(std::mutex& mutex, const std::shared_ptr<Wakeup>& w, Ready&& ready) {
    Wakeups wake;
    std::lock_guard lock(mutex);
    if (std::forward<Ready>(ready)()) {
      wake.add(w);
    } else {
      add(w);
    }
  }
  // A source's unlisten(), under its `mutex`.
  void unlisten(std::mutex& mutex, const std::shared_ptr<Wakeup>& w) {
    std::lock_guard lock(mutex);
    remove(w);
  }
  // Moves every listener into `wake`, which fires them once the source's mutex is released.
  void wake_all(Wakeups& wake) {
    auto list = std::move(list_);
    list_.clear();
    wake.add(std::move(list));
  }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<std::shared_ptr<Wakeup>> list_;
};

// A timer wait that stays armed for its instant across the waits of its owner. select() listens
// on its sources and unlistens them on every pass; re-arming a timer each time (a change of the
// timer queue and a cancelled wait to run) would be most of the cost of a pass. Whichever Wakeup
// listens when the instant comes is fired; none listening, the expiry does nothing. Belongs to
// one task; the expiry may run on any thread.
template <class Timer>
class ArmedTimer {
 public:
  template <class Executor>
  explicit ArmedTimer(const Executor& executor) : timer_(executor) {}

  void listen(typename Timer::time_point at, const std::shared_ptr<Wakeup>& w) {
    slot_->set(w);
    if (armed_ == at) return;
    armed_ = at;
    timer_.expires_at(at);
    timer_.async_wait([slot = slot_](const std::error_code& ec) {
      if (!ec) slot->fire();
    });
  }
  void unlisten(const std::shared_ptr<Wakeup>& w) { slot_->clear(w); }
  // Drops the wait: nobody will wait for its instant again.
  void disarm() {
    if (!armed_) return;
    armed_.reset();
    timer_.cancel();
  }

 private:
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<Wakeup> listener;
    void set(const std::shared_ptr<Wakeup>& w) {
      std::lock_guard lock(mutex);
      listener = w;
    }
    void clear(const std::shared_ptr<Wakeup>& w) {
      std::lock_guard lock(mutex);
      if (listener == w) listener.reset();
    }
    void fire() {
      std::shared_ptr<Wakeup> w;
      {
        std::lock_guard lock(mutex);
        w = std::move(listener);
      }
      if (w) w->fire();
    }
  };

  Timer timer_;
  std::optional<typename Timer::time_point> armed_;
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

// A source that select() can wait on: try_select() takes one result if the source is ready (a
// value or a final error such as Closed), listen() registers a Wakeup (fired at once when ready),
// unlisten() removes it.
template <class S>
concept Selectable = requires(S& s, const std::shared_ptr<Wakeup>& w) {
  typename S::select_result;
  { s.try_select() } -> std::same_as<std::optional<typename S::select_result>>;
  s.listen(w);
  s.unlisten(w);
};

// Waits on `w` until one source is ready: listens on them all, waits, and unlistens on every way
// out.
template <class... S>
asio::awaitable<void> wait_ready_on(std::shared_ptr<Wakeup> w, S&... sources) {
  (sources.listen(w), ...);
  struct Unlisten {
    std::shared_ptr<Wakeup>& w;
    std::tuple<S&...> s;
    ~Unlisten() {
      std::apply([&](auto&... src) { (src.unlisten(w), ...); }, s);
    }
  } unlisten{w, std::tuple<S&...>(sources...)};
  auto waiting = wait(w);
  co_await std::move(waiting);
}

// Waits until one source is ready: listens on them all, waits, and unlistens on every way out.
template <class... S>
asio::awaitable<void> wait_ready(S&... sources) {
  return wait_ready_on(Wakeup::create(), sources...);
}

// Takes from one source, waiting as long as it has nothing.
template <Selectable S>
asio::awaitable<typename S::select_result> take(S& source, Resume resume = Resume::Posted) {
  while (true) {
    if (auto r = source.try_select()) co_return std::move(*r);
    auto waiting = wait_ready_on(Wakeup::create(resume), source);
    co_await std::move(waiting);
  }
}

}  // namespace quillmere::base::async
