#pragma once
// The renderer supervisor: one thread that keeps one renderer process running on the desktop that
// receives input, feeds it the messages the Portal output queues, restarts it when the desktop or
// the signed-in session changes or when it exits (at most one start a second), and turns a
// renderer that could not load a program into a reported failure. Logs under
// "quillmere_secure_desktop".

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/platform/renderer_launch.hpp"

namespace quillmere::platform {

using protocol::portal_messages::PortalFailure;
using protocol::portal_messages::PortalProgram;

// ---- the session

enum class SessionState : std::uint8_t { Active, Connected, Other };
enum class SessionLock : std::uint8_t { Locked, Unlocked, Unknown };

// The console session's extended information as the system reports it.
struct SessionInfo {
  std::uint32_t level = 1;
  std::size_t size = 0;  // bytes of the answer; 231 or fewer is not usable
  SessionState state = SessionState::Other;
  SessionLock lock = SessionLock::Unknown;
  std::string user_name;
  std::int64_t logon_time = 0;
};

// What the supervisor needs to know of the console session.
struct SessionView {
  RendererDesktop desktop = RendererDesktop::Default;
  bool locked = false;
  bool signed_in = false;
  std::optional<std::int64_t> logon_time;  // only when signed in
  bool operator==(const SessionView&) const = default;
};

// The view of a session whose input desktop has this name; none when no renderer may run.
std::optional<SessionView> session_view(const std::optional<std::string>& input_desktop,
                                        const std::optional<SessionInfo>& info);

// Where the supervisor reads the session anew on every pass.
class SessionSource {
 public:
  virtual ~SessionSource() = default;
  // The name of the desktop that receives input, when this process's session is the console's.
  virtual std::optional<std::string> input_desktop() = 0;
  virtual std::optional<SessionInfo> session_info() = 0;
};

// A console session with a signed-in user on the Default desktop, changed by tests.
class SimulatedSession final : public SessionSource {
 public:
  SimulatedSession();
  std::optional<std::string> input_desktop() override;
  std::optional<SessionInfo> session_info() override;
  void set(std::optional<std::string> desktop, std::optional<SessionInfo> info);

 private:
  std::mutex mutex_;
  std::optional<std::string> desktop_;
  std::optional<SessionInfo> info_;
};

// ---- the handle

// A bounded queue of renderer messages: offers never wait; the receiver learns when every
// sender is gone.
class PortalQueue {
 public:
  explicit PortalQueue(std::size_t capacity) : capacity_(capacity) {}
  // False when the queue is full or has no receiver.
  bool offer(PortalMessage message);
  // The next message, waiting at most `limit`; `closed` once no sender is left and nothing waits.
  struct Taken {
    std::optional<PortalMessage> message;
    bool closed = false;
  };
  Taken take(std::chrono::milliseconds limit);
  void add_sender();
  void remove_sender();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<PortalMessage> items_;
  std::size_t capacity_;
  std::size_t senders_ = 0;
  bool receiver_ = true;
};

// Failures waiting to be taken, under their own lock.
class FailureList {
 public:
  void add(PortalFailure failure);
  std::vector<PortalFailure> take();

 private:
  std::mutex mutex_;
  std::vector<PortalFailure> items_;
};

// Held by the Windows Portal output; the supervisor thread ends when the last copy is gone.
class SupervisorHandle {
 public:
  SupervisorHandle(std::shared_ptr<PortalQueue> queue, std::shared_ptr<FailureList> failures);
  ~SupervisorHandle();
  SupervisorHandle(const SupervisorHandle&) = delete;
  SupervisorHandle& operator=(const SupervisorHandle&) = delete;

  PortalQueue& queue() { return *queue_; }
  FailureList& failures() { return *failures_; }
  // Portal key → revision of the program last queued for it (used by the Portal output only).
  std::mutex sent_mutex;
  std::map<std::string, std::uint64_t, std::less<>> sent_programs;

 private:
  std::shared_ptr<PortalQueue> queue_;
  std::shared_ptr<FailureList> failures_;
};

inline constexpr std::size_t supervisor_queue_capacity = 16;

// ---- the supervisor's passes

using SupervisorClock = std::chrono::steady_clock;

// The supervisor's state and one pass of its loop, apart from the thread so tests can drive it
// with their own clock.
class PortalSupervisor {
 public:
  PortalSupervisor(std::unique_ptr<RendererLauncher> launcher,
                   std::shared_ptr<SessionSource> session, std::shared_ptr<FailureList> failures,
                   SupervisorClock::time_point now);
  ~PortalSupervisor();

  void pass(std::optional<PortalMessage> message, SupervisorClock::time_point now);
  // Drops the stored state and ends the renderer.
  void shut_down();

  bool running() const { return renderer_ != nullptr; }
  const std::map<std::string, PortalProgram, std::less<>>& stored_programs() const {
    return programs_;
  }

 private:
  void end_renderer();
  // One message on the pipe; false when the renderer was ended because the write failed.
  bool write(const PortalMessage& message, bool incoming_frame);
  void check_exit();

  std::unique_ptr<RendererLauncher> launcher_;
  std::shared_ptr<SessionSource> session_;
  std::shared_ptr<FailureList> failures_;
  std::map<std::string, PortalProgram, std::less<>> programs_;
  std::optional<std::vector<protocol::portal_messages::CrossingStrip>> strips_;
  // The stored strips were not yet written in full to the running renderer.
  bool strips_unwritten_ = false;
  std::unique_ptr<RendererProcess> renderer_;
  RendererDesktop desktop_ = RendererDesktop::Default;
  SupervisorClock::time_point next_start_;
  std::optional<SessionView> previous_view_;
  bool previous_draw_had_layer_ = false;
};

// Where a renderer that exits with a non-zero code is sent as an error report (its message and
// the exit code as "0x" and eight hexadecimal digits). The process's error reporting sets it when
// it runs; without it such an exit is only logged.
using RendererErrorReport = std::function<void(std::string_view message, std::string_view code)>;
void set_renderer_error_report(RendererErrorReport report);

// Starts the thread "quillmere-portal-supervisor" and returns its handle.
[[nodiscard]] std::expected<std::shared_ptr<SupervisorHandle>, std::error_code>
start_portal_supervisor(std::unique_ptr<RendererLauncher> launcher,
                        std::shared_ptr<SessionSource> session);

}  // namespace quillmere::platform
