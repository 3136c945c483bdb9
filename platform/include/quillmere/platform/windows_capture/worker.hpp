#pragma once
// The Windows capture worker: the one thread ("quillmere-capture") that sees the console user's
// keyboard and pointer. It runs on the active console session's input desktop named Default,
// installs a low-level keyboard hook, a low-level mouse hook and a message-only window for mouse
// Raw Input, turns what they see into captured events (the decisions are the tracking state's),
// obeys its owner's commands and places the cursor for a Hop. WindowsCapture is the owner's
// handle of the current worker; each start replaces the worker.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/async/watch.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/platform/desktop.hpp"
#include "quillmere/platform/input_system.hpp"
#include "quillmere/platform/windows_capture/tracking.hpp"

namespace quillmere::platform::windows_capture {

namespace worker_texts {
inline constexpr std::u16string_view thread_name = u"quillmere-capture";
inline constexpr std::u16string_view window_class = u"QuillmereRawMouse";
inline constexpr std::string_view stopped = "Windows capture stopped.";
inline constexpr std::string_view needs_default_desktop =
    "Windows capture needs the active console's Default desktop.";
inline constexpr std::string_view worker_stopped = "Worker stopped.";
}  // namespace worker_texts

// Posted to the worker thread so that it reads a command at once.
inline constexpr std::uint32_t wake_message = 0x8001;
inline constexpr auto restart_spacing = std::chrono::milliseconds(250);

struct WorkerState {
  enum class Kind : std::uint8_t { Starting, Running, Stopped };
  Kind kind = Kind::Starting;
  std::uint32_t thread = 0;  // Running: the Windows thread id wake messages go to
  std::string reason;        // Stopped
  bool operator==(const WorkerState&) const = default;

  bool is_running() const { return kind == Kind::Running; }
  std::optional<std::uint32_t> running_thread() const {
    return is_running() ? std::optional(thread) : std::nullopt;
  }
};

struct CommandReply {
  std::uint64_t epoch = 0;  // the tracking epoch after the command; 0 when it was not reachable
  bool accepted = false;
};

namespace command {
struct Grab {};
struct Release {
  std::optional<ReleasePlace> place;
};
struct Suppress {
  bool on = false;
};
struct OwnDisplays {
  OwnDisplaysMode mode;
};
}  // namespace command

// One command and its one-shot reply.
struct CaptureCommand {
  std::variant<command::Grab, command::Release, command::Suppress, command::OwnDisplays> what;
  base::async::BoundedSender<CommandReply> reply;
};

void wake_capture_worker(InputSystem& system, std::uint32_t thread);

class WindowsCapture {
 public:
  WindowsCapture(std::shared_ptr<InputSystem> system, std::string unavailable);
  // Stops the worker, if any.
  ~WindowsCapture();
  WindowsCapture(const WindowsCapture&) = delete;
  WindowsCapture& operator=(const WindowsCapture&) = delete;

  // Sets the restart deadline 250 ms ahead, stops and joins a running worker, then spawns a new
  // one. A spawn failure leaves no worker and says why in `unavailable`.
  void start();
  // Ends the worker and joins it; the handle then holds no worker.
  void stop();

  bool has_worker() const { return worker_ != nullptr; }
  // The worker's state; only with a worker.
  base::async::WatchReceiver<WorkerState>& state() { return worker_->state; }
  EventReceiver& events() { return worker_->events; }
  // Sends a command to the worker; false when it no longer takes commands.
  bool send(CaptureCommand command);

  std::optional<std::string> unavailable_reason() const;
  std::optional<domain::Point> current_point() const;
  const std::string& unavailable() const { return unavailable_; }
  void set_unavailable(std::string text) { unavailable_ = std::move(text); }
  base::clock::TimePoint restart_deadline() const { return restart_deadline_; }
  std::uint64_t last_epoch() const { return last_epoch_; }
  void set_last_epoch(std::uint64_t epoch) { last_epoch_ = epoch; }
  InputSystem& system() { return *system_; }

 private:
  struct Worker {
    std::optional<base::async::Sender<CaptureCommand>> commands;
    base::async::WatchReceiver<WorkerState> state;
    EventReceiver events;
    std::shared_ptr<std::atomic<std::uint64_t>> point;
    std::shared_ptr<DesktopHandle> desktop;  // the thread's result, read after the join
    std::thread thread;
  };

  std::shared_ptr<InputSystem> system_;
  std::unique_ptr<Worker> worker_;
  std::string unavailable_;
  base::clock::TimePoint restart_deadline_;
  std::uint64_t last_epoch_ = 0;
};

// The point cell's packing: x in the low 32 bits, y in the high 32 bits.
constexpr std::uint64_t pack_point(IntPoint p) {
  return (std::uint64_t{static_cast<std::uint32_t>(p.y)} << 32) | static_cast<std::uint32_t>(p.x);
}
constexpr IntPoint unpack_point(std::uint64_t v) {
  return IntPoint{static_cast<std::int32_t>(static_cast<std::uint32_t>(v)),
                  static_cast<std::int32_t>(static_cast<std::uint32_t>(v >> 32))};
}

// The Windows Capture of the Desktop interface over a WindowsCapture handle: awaiting it starts
// the worker and waits for its first report.
Capture windows_capture(std::shared_ptr<InputSystem> system);

namespace adapter_texts {
inline constexpr std::string_view starting = "Windows input capture is starting.";
inline constexpr std::string_view thread_exited = "Windows capture thread exited.";
// "Receive-only. {}"
std::string receive_only(std::string_view reason);
}  // namespace adapter_texts

}  // namespace quillmere::platform::windows_capture
