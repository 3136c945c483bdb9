// The Windows capture as the Desktop's Capture and CaptureSession: it starts the worker, sends it
// the four commands, hands its input to the Node one event at a time behind the epoch fence, says
// why capture does not run, and restarts a stopped worker by itself, never sooner than 250 ms
// after the previous start.

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include "quillmere/base/async/select.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/platform/windows_capture/worker.hpp"

namespace quillmere::platform::windows_capture {

namespace {

constexpr std::string_view adapter_target = "quillmere_core::desktop::windows::capture";

asio::awaitable<void> sleep_until(base::clock::TimePoint deadline) {
  base::clock::Timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  auto waited = timer.async_wait(base::async::use_tuple);
  co_await std::move(waited);
}

class WindowsCaptureSession final : public CaptureSession {
 public:
  explicit WindowsCaptureSession(std::shared_ptr<InputSystem> system)
      : capture_(std::move(system), std::string(adapter_texts::starting)) {}

  // Starts the worker and waits for its first report.
  asio::awaitable<void> begin() {
    capture_.start();
    if (!capture_.has_worker()) co_return;
    while (capture_.state().get().kind == WorkerState::Kind::Starting) {
      auto changing = capture_.state().changed();
      const std::expected<WorkerState, base::async::AsyncError> changed =
          co_await std::move(changing);
      if (!changed) break;
    }
    reported_running_ = capture_.has_worker() && capture_.state().peek().is_running();
  }

  asio::awaitable<bool> grab() override {
    auto sent = send(command::Grab{});
    co_return co_await std::move(sent);
  }

  asio::awaitable<bool> release(std::optional<ReleasePlace> place) override {
    if (!running()) co_return !place.has_value();
    auto sent = send(command::Release{std::move(place)});
    co_return co_await std::move(sent);
  }

  asio::awaitable<bool> suppress(bool on) override {
    auto sent = send(command::Suppress{on});
    co_return co_await std::move(sent);
  }

  asio::awaitable<bool> own_displays(OwnDisplaysMode mode) override {
    auto sent = send(command::OwnDisplays{std::move(mode)});
    co_return co_await std::move(sent);
  }

  CaptureState state() const override {
    const std::optional<std::string> reason = capture_.unavailable_reason();
    return CaptureState{
        Accessibility::NotRequired,
        reason ? std::optional(adapter_texts::receive_only(*reason)) : std::nullopt};
  }

  bool recovers() const override { return true; }

  asio::awaitable<std::optional<CapturedInput>> next_event() override {
    while (true) {
      if (!capture_.has_worker()) {
        auto slept = sleep_until(capture_.restart_deadline());
        co_await std::move(slept);
        capture_.start();
        continue;
      }
      const WorkerState s = capture_.state().get();
      if (s.kind == WorkerState::Kind::Stopped) {
        if (ended(s.reason)) co_return std::nullopt;
        continue;
      }
      if (s.is_running()) reported_running_ = true;

      auto next = base::async::select(capture_.state(), capture_.events());
      auto got = co_await std::move(next);
      if (got.index() == 0) {
        if (!std::get<0>(got) && ended(std::string(adapter_texts::thread_exited))) {
          co_return std::nullopt;
        }
        continue;
      }
      auto& event = std::get<1>(got);
      if (!event) {
        // The worker let go of its events as it ended; its last state follows.
        auto changed = capture_.state().changed();
        co_await std::move(changed);
        continue;
      }
      // Only input of the epoch the last command answered with: what was queued before a grab or
      // a release belongs to the state before it.
      if (event->epoch == capture_.last_epoch() && running()) {
        co_return CapturedInput{std::move(event->input), event->time};
      }
    }
  }

  std::optional<domain::Point> cursor_position() const override { return capture_.current_point(); }

 private:
  bool running() { return capture_.has_worker() && capture_.state().peek().is_running(); }

  // The worker stopped with `reason`: keep it as the reason capture does not run and drop the
  // worker. True once per worker that was seen running (its stream of input ends there).
  bool ended(std::string reason) {
    if (reason != capture_.unavailable()) {
      base::log::debug(adapter_target, "Windows input capture stopped",
                       {base::log::field("reason", reason)});
    }
    capture_.set_unavailable(std::move(reason));
    capture_.stop();
    return std::exchange(reported_running_, false);
  }

  template <class Command>
  asio::awaitable<bool> send(Command what) {
    if (!running()) co_return false;
    const std::optional<std::uint32_t> thread = capture_.state().peek().running_thread();
    if (!thread) co_return false;
    auto [reply_tx, reply_rx] = base::async::bounded_channel<CommandReply>(1);
    if (!capture_.send(CaptureCommand{std::move(what), std::move(reply_tx)})) co_return false;
    // The worker takes commands between its waits for input: woken, it takes this one now.
    wake_capture_worker(capture_.system(), *thread);
    auto receiving = reply_rx.recv();
    const std::expected<CommandReply, base::async::AsyncError> reply =
        co_await std::move(receiving);
    if (!reply) co_return false;
    capture_.set_last_epoch(reply->epoch);
    co_return reply->accepted&& running();
  }

  WindowsCapture capture_;
  bool reported_running_ = false;
};

}  // namespace

std::string adapter_texts::receive_only(std::string_view reason) {
  return fmt::format("Receive-only. {}", reason);
}

Capture windows_capture(std::shared_ptr<InputSystem> system) {
  auto session = std::make_unique<WindowsCaptureSession>(std::move(system));
  auto began = session->begin();
  co_await std::move(began);
  CaptureState state = session->state();
  co_return StartedCapture{std::move(session), std::move(state)};
}

}  // namespace quillmere::platform::windows_capture
