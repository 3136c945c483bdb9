#include "quillmere/session/remote_capture.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>
#include <thread>
#include <utility>

#include "quillmere/base/async/blocking.hpp"
#include "quillmere/base/async/deadline.hpp"
#include "quillmere/base/async/select.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/session/remote_desktop.hpp"

namespace quillmere::session {
namespace {

constexpr std::string_view target = remote_targets::capture;

// A link request blocks its thread until the reply, the time-out or the helper's departure, so it
// runs on a thread of its own and the relay only awaits its end. One abandoned by a newer start
// finishes by itself and blocks nothing.
base::async::Receiver<RemoteCapture::Outcome> request_off_thread(
    SessionLink link, std::optional<std::uint64_t> expected, SessionRequest request,
    base::clock::Duration timeout) {
  auto [sender, receiver] = base::async::bounded_channel<RemoteCapture::Outcome>(1);
  try {
    std::thread([sender = std::move(sender), link = std::move(link), expected,
                 request = std::move(request), timeout]() mutable {
      (void)sender.try_send(link.request(expected, std::move(request), timeout));
    }).detach();
  } catch (const std::exception&) {
    // The job never ran: its dropped sender reads as a cancelled job.
  }
  return std::move(receiver);
}

asio::awaitable<RemoteCapture::Outcome> outcome_of(
    base::async::Receiver<RemoteCapture::Outcome>& rx) {
  auto receiving = rx.recv();
  auto got = co_await std::move(receiving);
  if (!got) co_return std::unexpected(std::string(base::async::blocking_job_cancelled));
  co_return std::move(*got);
}

// A select source over a receiver that may be absent (never ready then).
template <class T>
class MaybeReceiver {
 public:
  using select_result = std::expected<T, base::async::AsyncError>;
  explicit MaybeReceiver(base::async::Receiver<T>* receiver) : receiver_(receiver) {}
  std::optional<select_result> try_select() {
    if (receiver_ == nullptr) return std::nullopt;
    return receiver_->try_select();
  }
  void listen(const std::shared_ptr<base::async::Wakeup>& w) {
    if (receiver_ != nullptr) receiver_->listen(w);
  }
  void unlisten(const std::shared_ptr<base::async::Wakeup>& w) {
    if (receiver_ != nullptr) receiver_->unlisten(w);
  }

 private:
  base::async::Receiver<T>* receiver_;
};

bool same_state(const platform::CaptureState& a, const platform::CaptureState& b) {
  return a.accessibility == b.accessibility && a.unavailable == b.unavailable;
}

std::string receive_only(std::string_view reason) {
  return fmt::format("Receive-only. {}", reason);
}

}  // namespace

RemoteCapture::RemoteCapture(SessionLink link, base::async::Receiver<LinkEvent> events,
                             base::async::WatchReceiver<std::monostate> attach_signal,
                             platform::Accessibility fallback_accessibility)
    : retry_at_(base::clock::Clock::now()),
      link_(std::move(link)),
      events_(std::move(events)),
      attach_signal_(std::move(attach_signal)),
      fallback_accessibility_(fallback_accessibility) {
  state_ = waiting_state();
}

platform::Capture RemoteCapture::start(SessionLink link,
                                       platform::Accessibility fallback_accessibility) {
  return [](SessionLink link, platform::Accessibility fallback) -> platform::Capture {
    auto [sender, receiver] = base::async::channel<LinkEvent>();
    link.attach(std::move(sender));
    auto signal = link.watch_displays_changed();
    std::unique_ptr<RemoteCapture> capture(
        new RemoteCapture(link, std::move(receiver), std::move(signal), fallback));
    if (!capture->current_generation()) {
      base::log::info(target, "capture starts when a session desktop attaches");
    } else {
      capture->request_start();
      auto starting = capture->await_start();
      co_await std::move(starting);
    }
    platform::CaptureState state = capture->state();
    co_return platform::StartedCapture{std::move(capture), std::move(state)};
  }(std::move(link), fallback_accessibility);
}

std::optional<std::uint64_t> RemoteCapture::current_generation() const {
  const auto [generation, attached] = link_.attachment();
  if (!attached) return std::nullopt;
  return generation;
}

bool RemoteCapture::started_here() const {
  return generation_ && generation_ == current_generation();
}

bool RemoteCapture::ready() const { return started_here() && !state_.unavailable; }

platform::CaptureState RemoteCapture::waiting_state() const {
  return platform::CaptureState{fallback_accessibility_, std::string(capture_texts::waiting)};
}

void RemoteCapture::request_start() {
  const auto current = current_generation();
  if (!current || started_here()) return;
  if (pending_start_ && pending_start_->generation == *current) return;
  if (base::clock::Clock::now() < retry_at_) return;
  // A start made for an older helper is abandoned; it ends by itself.
  pending_start_ = PendingStart{
      *current,
      request_off_thread(link_, *current, request::CaptureStart{}, capture_start_timeout)};
}

asio::awaitable<bool> RemoteCapture::await_start() {
  if (!pending_start_) co_return false;
  auto waiting = outcome_of(pending_start_->outcome);
  Outcome outcome = co_await std::move(waiting);
  const std::uint64_t generation = pending_start_->generation;
  pending_start_.reset();
  co_return apply_start_outcome(generation, std::move(outcome));
}

asio::awaitable<void> RemoteCapture::apply_suppressed(bool started) {
  if (!started || !suppressed_) co_return;
  auto sending = send_capture_request(request::CaptureSuppress{true});
  (void)co_await std::move(sending);
}

bool RemoteCapture::apply_start_outcome(std::uint64_t generation, Outcome outcome) {
  if (current_generation() != generation) return false;
  if (!outcome) {
    set_unavailable({fallback_accessibility_, receive_only(outcome.error())});
    return false;
  }
  if (auto* started = std::get_if<reply::CaptureStarted>(&*outcome)) {
    if (started->recovers || !started->state.unavailable) {
      generation_ = generation;
      state_ = std::move(started->state);
      if (!state_.unavailable) {
        base::log::info(target, "capture started in the session desktop");
        return true;
      }
      base::log::info(target, "session desktop capture is unavailable",
                      {base::log::field("reason", *state_.unavailable)});
      return false;
    }
    set_unavailable(std::move(started->state));
    return false;
  }
  set_unavailable({fallback_accessibility_,
                   receive_only(platform::texts::unexpected_reply(debug_text(*outcome)))});
  return false;
}

void RemoteCapture::set_unavailable(platform::CaptureState next) {
  retry_at_ = base::clock::Clock::now() + capture_retry_delay;
  if (same_state(next, state_)) return;
  base::log::warn(target, "the session desktop cannot capture input yet",
                  {base::log::field("reason", next.unavailable.value_or("")),
                   base::log::field("accessibility", platform::status_name(next.accessibility))});
  state_ = std::move(next);
}

asio::awaitable<bool> RemoteCapture::ready_check(bool hold) {
  request_start();
  auto starting = await_start();
  const bool started = co_await std::move(starting);
  if (hold) {
    auto holding = apply_suppressed(started);
    co_await std::move(holding);
  }
  co_return ready();
}

asio::awaitable<RemoteCapture::Outcome> RemoteCapture::send_capture_request(
    SessionRequest request) {
  if (!generation_) co_return std::unexpected(std::string(capture_texts::not_started));
  auto rx = request_off_thread(link_, generation_, std::move(request), capture_request_timeout);
  auto waiting = outcome_of(rx);
  co_return co_await std::move(waiting);
}

namespace {
// The boolean of a reply of kind R; `otherwise` on a failure or any other reply.
template <class R>
bool answer_of(const RemoteCapture::Outcome& outcome, bool otherwise) {
  if (!outcome) return otherwise;
  if (const auto* r = std::get_if<R>(&*outcome)) {
    if constexpr (std::is_same_v<R, reply::Grabbed>)
      return r->grabbed;
    else
      return r->released;
  }
  return otherwise;
}
}  // namespace

asio::awaitable<bool> RemoteCapture::grab() {
  auto checking = ready_check();
  const bool is_ready = co_await std::move(checking);
  if (!is_ready) co_return false;
  auto sending = send_capture_request(request::CaptureGrab{});
  auto outcome = co_await std::move(sending);
  co_return answer_of<reply::Grabbed>(outcome, false);
}

asio::awaitable<bool> RemoteCapture::release(std::optional<platform::ReleasePlace> place) {
  const bool without_place = !place.has_value();
  auto sending = send_capture_request(request::CaptureRelease{std::move(place)});
  auto outcome = co_await std::move(sending);
  co_return answer_of<reply::Released>(outcome, without_place);
}

asio::awaitable<bool> RemoteCapture::suppress(bool on) {
  // Stored first: a start that is still to come applies it.
  suppressed_ = on;
  auto checking = ready_check(false);
  const bool is_ready = co_await std::move(checking);
  if (!is_ready) co_return false;
  auto sending = send_capture_request(request::CaptureSuppress{on});
  auto outcome = co_await std::move(sending);
  co_return answer_of<reply::Grabbed>(outcome, false);
}

asio::awaitable<bool> RemoteCapture::own_displays(platform::OwnDisplaysMode mode) {
  auto checking = ready_check();
  const bool is_ready = co_await std::move(checking);
  if (!is_ready) co_return false;
  auto sending = send_capture_request(request::CaptureOwnDisplays{std::move(mode)});
  auto outcome = co_await std::move(sending);
  co_return answer_of<reply::Grabbed>(outcome, false);
}

platform::CaptureState RemoteCapture::state() const {
  if (current_generation() && (started_here() || state_.unavailable)) return state_;
  return waiting_state();
}

std::optional<domain::Point> RemoteCapture::cursor_position() const {
  if (!ready()) return std::nullopt;
  auto answered = link_.request(generation_, request::CursorPosition{}, capture_request_timeout);
  if (!answered) return std::nullopt;
  if (const auto* cursor = std::get_if<reply::Cursor>(&*answered)) return cursor->position;
  return std::nullopt;
}

void RemoteCapture::forget_helper() {
  generation_.reset();
  state_ = waiting_state();
  retry_at_ = base::clock::Clock::now();
}

asio::awaitable<std::optional<platform::CapturedInput>> RemoteCapture::next_event() {
  auto executor = co_await asio::this_coro::executor;
  base::async::Deadline retry(executor);
  while (true) {
    if (generation_ && generation_ != current_generation()) {
      // The helper that ran this capture is gone.
      forget_helper();
      co_return std::nullopt;
    }
    request_start();
    retry.set(!pending_start_ && current_generation() && !started_here()
                  ? std::optional<base::clock::TimePoint>(retry_at_)
                  : std::nullopt);
    MaybeReceiver<Outcome> start_end(pending_start_ ? &pending_start_->outcome : nullptr);
    auto waiting = base::async::select(events_, start_end, attach_signal_, retry);
    auto woke = co_await std::move(waiting);

    if (woke.index() == 1) {
      auto& ended = std::get<1>(woke);
      Outcome outcome =
          ended ? std::move(*ended)
                : Outcome(std::unexpected(std::string(base::async::blocking_job_cancelled)));
      const std::uint64_t generation = pending_start_->generation;
      pending_start_.reset();
      const bool started = apply_start_outcome(generation, std::move(outcome));
      auto holding = apply_suppressed(started);
      co_await std::move(holding);
      continue;
    }
    if (woke.index() != 0) continue;  // a helper attached, or the retry time came

    auto& received = std::get<0>(woke);
    if (!received) {
      // Another relay took the link's events over: this capture never yields again.
      auto never = base::async::wait(base::async::Wakeup::create());
      co_await std::move(never);
      co_return std::nullopt;
    }
    LinkEvent& item = *received;
    const auto own = [&](std::uint64_t generation) {
      return generation_.has_value() && *generation_ == generation;
    };
    if (auto* input = std::get_if<link_event::Input>(&item)) {
      if (own(input->generation) && started_here() && !state_.unavailable)
        co_return std::move(input->input);
    } else if (auto* released = std::get_if<link_event::CaptureReleased>(&item)) {
      if (own(released->generation)) co_return std::nullopt;
    } else if (auto* lost = std::get_if<link_event::CaptureLost>(&item)) {
      if (own(lost->generation)) {
        generation_.reset();
        set_unavailable(std::move(lost->state));
        co_return std::nullopt;
      }
    } else if (auto* changed = std::get_if<link_event::CaptureState>(&item)) {
      if (own(changed->generation) && !same_state(changed->state, state_)) {
        const bool was_running = !state_.unavailable;
        base::log::info(target, "session desktop capture changed",
                        {base::log::field("active", !changed->state.unavailable),
                         base::log::field("reason", changed->state.unavailable.value_or(""))});
        state_ = std::move(changed->state);
        if (state_.unavailable && was_running) co_return std::nullopt;
      }
    }
    // Detached, and everything not this capture's: the next pass looks again.
  }
}

}  // namespace quillmere::session
