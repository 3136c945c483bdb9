#pragma once
// The capture relay: the CaptureSession of a Node that runs in the service. Capture itself runs
// in the session helper; the relay starts it in whichever helper is attached (and again in each
// new one), turns the session's operations into capture requests over the link, and turns the
// capture events the helper pushes back into the session's events. Nothing of an older helper (a
// reply, an event, a started capture) is taken for the current one: everything is fenced by the
// link's helper generation.
//
// Until capture runs, and while the helper's capture reports why it does not, no input is
// delivered and no request but a release is sent. A failed start is retried at most every 2 s.
// Input the Node asked to suppress before capture ran is suppressed as soon as capture starts.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/platform/desktop.hpp"
#include "quillmere/session/link.hpp"

namespace quillmere::session {

namespace capture_texts {
inline constexpr std::string_view waiting = "Receive-only. Waiting for session input capture.";
inline constexpr std::string_view not_started = "session capture has not started";
}  // namespace capture_texts

inline constexpr base::clock::Duration capture_start_timeout = std::chrono::seconds(5);
inline constexpr base::clock::Duration capture_request_timeout = std::chrono::seconds(2);
inline constexpr base::clock::Duration capture_retry_delay = std::chrono::seconds(2);

class RemoteCapture final : public platform::CaptureSession {
 public:
  // The relay's Capture: when run, it takes over the link's capture events (a relay attached
  // before no longer gets any), asks the attached helper to start capture and waits for the
  // outcome; with no helper it completes at once in the waiting state. It never fails.
  static platform::Capture start(SessionLink link, platform::Accessibility fallback_accessibility);

  asio::awaitable<bool> grab() override;
  asio::awaitable<bool> release(std::optional<platform::ReleasePlace> place) override;
  asio::awaitable<bool> suppress(bool on) override;
  asio::awaitable<bool> own_displays(platform::OwnDisplaysMode mode) override;
  platform::CaptureState state() const override;
  // The Node makes a new Capture once the events end.
  bool recovers() const override { return false; }
  // Capture starts once a helper attaches, which may be long after the Node took this session.
  bool starts_later() const override { return true; }
  asio::awaitable<std::optional<platform::CapturedInput>> next_event() override;
  // Blocks the caller for up to 2 s: the request is sent and awaited on the calling thread.
  std::optional<domain::Point> cursor_position() const override;

  // A capture request's answer as the blocking request gives it.
  using Outcome = LinkResult<SessionReply>;

 private:
  struct PendingStart {
    std::uint64_t generation = 0;
    base::async::Receiver<Outcome> outcome;
  };

  RemoteCapture(SessionLink link, base::async::Receiver<LinkEvent> events,
                base::async::WatchReceiver<std::monostate> attach_signal,
                platform::Accessibility fallback_accessibility);

  std::optional<std::uint64_t> current_generation() const;
  bool started_here() const;
  bool ready() const;
  platform::CaptureState waiting_state() const;

  void request_start();
  // Waits for a pending start and applies its outcome; true when capture now runs.
  asio::awaitable<bool> await_start();
  // After a start that made capture run: the last suppress asked for reaches the helper.
  asio::awaitable<void> apply_suppressed(bool started);
  bool apply_start_outcome(std::uint64_t generation, Outcome outcome);
  void set_unavailable(platform::CaptureState next);
  // `hold`: apply the stored suppress once a start made here succeeds.
  asio::awaitable<bool> ready_check(bool hold = true);
  asio::awaitable<Outcome> send_capture_request(SessionRequest request);
  void forget_helper();

  std::optional<std::uint64_t> generation_;
  platform::CaptureState state_;
  base::clock::TimePoint retry_at_;
  mutable SessionLink link_;  // a handle; cursor_position sends through it
  base::async::Receiver<LinkEvent> events_;
  base::async::WatchReceiver<std::monostate> attach_signal_;
  std::optional<PendingStart> pending_start_;
  bool suppressed_ = false;  // the last value given to suppress
  platform::Accessibility fallback_accessibility_;
};

}  // namespace quillmere::session
