#pragma once
// The Windows Portal output in its two forms: supervised (messages go to the renderer supervisor,
// which writes them to the renderer process) and in-process (messages go to the overlay engine
// on a thread of this process). Neither form waits for the renderer. Wrap either in a
// GuardedPortalOutput before handing it out.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/platform/desktop.hpp"
#include "quillmere/platform/portal_supervisor.hpp"
#include "quillmere/renderer/engine.hpp"

namespace quillmere::platform {

// A program larger than this is not sent through the renderer's pipe.
inline constexpr std::size_t max_sent_program_bytes = 2'097'152;

// The in-process overlay: the engine on the thread "windows-portal". Dropping the handle stops it
// and its windows disappear.
class OverlayHandle {
 public:
  OverlayHandle(std::shared_ptr<renderer::MessageQueue> queue,
                std::shared_ptr<FailureList> failures);
  ~OverlayHandle();  // sends Stop
  OverlayHandle(const OverlayHandle&) = delete;
  OverlayHandle& operator=(const OverlayHandle&) = delete;

  renderer::MessageQueue& queue() { return *queue_; }
  FailureList& failures() { return *failures_; }

 private:
  std::shared_ptr<renderer::MessageQueue> queue_;
  std::shared_ptr<FailureList> failures_;
};

// What the overlay's engine draws with and where; made on the engine thread.
struct OverlayParts {
  std::unique_ptr<renderer::Device> device;
  std::shared_ptr<renderer::WindowSystem> windows;
};
using OverlayFactory = std::function<std::expected<OverlayParts, renderer::EngineFailure>()>;

// Starts the overlay; none (logged) when its thread cannot start. A program that does not load
// is reported as a failure and the engine goes on; an engine that fails logs "Windows portal
// overlay stopped".
std::unique_ptr<OverlayHandle> start_overlay(OverlayFactory factory);
// The overlay on the build's device (OpenGL ES on Linux, Direct3D 11 on Windows) and the given
// window system.
OverlayFactory system_overlay(std::shared_ptr<renderer::WindowSystem> windows);
// The same with this build's window system (real windows on Windows), made on the engine thread
// that owns its windows.
OverlayFactory system_overlay();

class WindowsPortalOutput final : public PortalOutput {
 public:
  explicit WindowsPortalOutput(std::shared_ptr<SupervisorHandle> supervisor);
  explicit WindowsPortalOutput(std::unique_ptr<OverlayHandle> overlay);

  void program(const PortalProgram& program) override;
  void draw(const std::vector<PortalLayer>& layers) override;
  std::vector<PortalFailure> take_failures() override;
  void crossings(const std::vector<CrossingStrip>& strips) override;

 private:
  // Offers the strips still waiting; true when none wait any more.
  bool offer_pending_strips();

  std::shared_ptr<SupervisorHandle> supervisor_;
  std::unique_ptr<OverlayHandle> overlay_;
  std::mutex sent_mutex_;  // the in-process form's sent programs
  std::map<std::string, std::uint64_t, std::less<>> sent_;
  std::mutex strips_mutex_;
  // The latest strips a full queue refused, offered again on every later call.
  std::optional<std::vector<CrossingStrip>> pending_strips_;
};

// The supervisor of the session helper's renderer, started for the renderer beside this program;
// none, with the warning "could not supervise Windows portal renderer", when it cannot start.
std::shared_ptr<SupervisorHandle> supervise_portal_renderer(std::shared_ptr<SessionSource> session);

// The Portal outputs the Windows desktop back-end hands out, each behind a GuardedPortalOutput:
// the supervised output when there is a supervisor, the in-process overlay's output, or, when
// neither could start, the output that ignores all drawing.
std::shared_ptr<PortalOutput> supervised_portal_output(
    std::shared_ptr<SupervisorHandle> supervisor);
std::shared_ptr<PortalOutput> in_process_portal_output(OverlayFactory factory);

// Starts the detached thread "session-portal-failures": until the returned flag is set, it takes
// the output's failures every 100 ms and hands each to `send` (the session link's PortalFailed
// event).
[[nodiscard]] std::expected<std::shared_ptr<std::atomic<bool>>, std::error_code>
spawn_session_portal_failures(std::shared_ptr<PortalOutput> output,
                              std::function<void(const PortalFailure&)> send);

}  // namespace quillmere::platform
