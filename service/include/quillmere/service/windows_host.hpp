#pragma once
// The Windows service host: the glue between the service control manager and the rest of the
// service. It answers service controls, holds the Node ready event exclusively, runs the Node on
// the thread quillmere-node, supervises the session helper from the service-control thread,
// reports the service's states and stops everything in order. The system calls sit behind the
// small interfaces below; here a simulated service manager runs the same host in the foreground
// (SIGTERM and SIGINT become stop controls).

#include <asio/awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quillmere/base/async/watch.hpp"
#include "quillmere/session/link.hpp"

namespace quillmere::service::windows_host {

inline constexpr std::string_view host_target = "quillmere_core::windows_host";
inline constexpr std::string_view service_name = "Quillmere";
inline constexpr std::string_view node_ready_event_name = "Global\\Quillmere.NodeReady";
// Protected DACL: full access for LocalSystem and the built-in Administrators only.
inline constexpr std::string_view node_ready_sddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
inline constexpr std::string_view node_thread_name = "quillmere-node";

// Win32 error codes the host uses.
inline constexpr std::uint32_t error_gen_failure = 31;
inline constexpr std::uint32_t error_call_not_implemented = 120;
inline constexpr std::uint32_t error_already_exists = 183;

namespace steps {
inline constexpr std::string_view find_executable = "find the service executable";
inline constexpr std::string_view find_winlogon = "find winlogon.exe";
inline constexpr std::string_view create_ready_event = "create the Node ready event";
inline constexpr std::string_view start_node_thread = "start the Node thread";
inline constexpr std::string_view report_running = "report the service running";
inline constexpr std::string_view report_stopping = "report the service stopping";
}  // namespace steps

namespace texts {
inline constexpr std::string_view no_system_directory =
    "could not find the Windows system directory";
inline constexpr std::string_view node_panicked = "the Windows Node panicked";
inline constexpr std::string_view node_stopped = "the Windows Node stopped";
inline constexpr std::string_view service_stopped = "Windows service stopped";
inline constexpr std::string_view program_data_unavailable = "ProgramData is unavailable";
}  // namespace texts

// A failed system call: its Win32 error code and the system's text for it.
struct SystemError {
  std::uint32_t code = 0;
  std::string text;
  bool operator==(const SystemError&) const = default;
};

// A failure of the host: the step that failed and what failed inside, shown as "{step}: {source}"
// (only the source when there is no step). `code` is the Win32 error code inside, when the
// failure carries one.
struct HostError {
  std::string context;
  std::string source;
  std::optional<std::uint32_t> code;

  static HostError wrap(std::string_view context, const SystemError& error);
  static HostError wrap(std::string_view context, std::string_view own_text);
  static HostError own(std::string_view text);
  std::string text() const;
  bool operator==(const HostError&) const = default;
};
inline std::string text(const HostError& e) { return e.text(); }

// The Win32 error code a failure carries, following a HostError to its source; none when it
// carries none (the service then stops with 31).
std::optional<std::uint32_t> exit_code_of(const HostError& error);

// "ProgramData" joined with "quillmere"; "ProgramData is unavailable" when it is not set.
[[nodiscard]] std::expected<std::filesystem::path, std::string> service_data_dir();

// ---- service control manager

inline constexpr std::uint32_t service_win32_own_process = 0x10;
inline constexpr std::uint32_t service_stopped = 1;
inline constexpr std::uint32_t service_stop_pending = 3;
inline constexpr std::uint32_t service_running = 4;
inline constexpr std::uint32_t accept_stop_and_shutdown = 5;
inline constexpr std::uint32_t control_stop = 1;
inline constexpr std::uint32_t control_pause = 2;
inline constexpr std::uint32_t control_interrogate = 4;
inline constexpr std::uint32_t control_shutdown = 5;

struct ServiceStatus {
  std::uint32_t service_type = service_win32_own_process;
  std::uint32_t current_state = service_stopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// The three reports the host sends (no start-pending report).
ServiceStatus running_report();
ServiceStatus stopping_report();  // check point 1, wait hint 5000 ms
ServiceStatus stopped_report(std::uint32_t win32_exit_code);

using StatusHandle = std::uintptr_t;

// StartServiceCtrlDispatcherW, RegisterServiceCtrlHandlerExW and SetServiceStatus.
class ServiceManager {
 public:
  using ServiceMain = std::function<void()>;
  using ControlHandler = std::function<std::uint32_t(std::uint32_t control)>;
  virtual ~ServiceManager() = default;
  // Runs `service_main` on a thread of its own, delivers controls to the registered handler on
  // the calling thread, and returns once `service_main` has returned.
  [[nodiscard]] virtual std::expected<void, SystemError> run_dispatcher(
      std::string_view name, ServiceMain service_main) = 0;
  [[nodiscard]] virtual std::expected<StatusHandle, SystemError> register_handler(
      std::string_view name, ControlHandler handler) = 0;
  [[nodiscard]] virtual std::expected<void, SystemError> set_status(
      StatusHandle handle, const ServiceStatus& status) = 0;
};

// The manual-reset event Global\Quillmere.NodeReady, held for as long as a reference lives.
class NodeReadyEvent {
 public:
  virtual ~NodeReadyEvent() = default;
  [[nodiscard]] virtual std::expected<void, SystemError> set() = 0;
};

// The host's other system calls.
class HostSystem {
 public:
  virtual ~HostSystem() = default;
  // The full path of the running program file.
  [[nodiscard]] virtual std::expected<std::filesystem::path, SystemError> program_path() = 0;
  // GetSystemWindowsDirectoryW into a buffer of 260 characters: what it returned and the text.
  virtual std::pair<std::uint32_t, std::filesystem::path> windows_directory() = 0;
  // Creates the event non-signalled from the SDDL text; a name that exists already is the
  // failure 183 (ERROR_ALREADY_EXISTS).
  [[nodiscard]] virtual std::expected<std::shared_ptr<NodeReadyEvent>, SystemError> create_event(
      std::string_view name, std::string_view sddl) = 0;
};

// ---- the host

class HelperLink;
class SessionSystem;
class HelperProcesses;

// What the thread quillmere-node is given: the session link, the Node ready event and the
// one-shot stop signal (set, or its sender released).
struct NodeThreadInputs {
  session::SessionLink link;
  std::shared_ptr<NodeReadyEvent> ready;
  base::async::WatchReceiver<bool> stop;
};
using NodeThreadBody = std::function<std::expected<void, HostError>(NodeThreadInputs)>;

struct HostParts {
  std::shared_ptr<ServiceManager> manager;
  std::shared_ptr<HostSystem> system;
  std::shared_ptr<SessionSystem> sessions;
  std::shared_ptr<HelperProcesses> processes;
  // The session link: the supervisor attaches each helper it starts to it, and the Node reaches
  // the helper through it.
  session::SessionLink link;
  // The body of quillmere-node; none: supervision::run_node_thread.
  NodeThreadBody node;
  // Where the supervisor attaches helpers in place of `link` (a test's slot that reads the
  // helper's raw output); none: `link`.
  std::shared_ptr<HelperLink> helpers;
};

class ServiceHost {
 public:
  explicit ServiceHost(HostParts parts);
  ~ServiceHost();

  // The service main, on the service-control thread the dispatcher made.
  void service_main();
  // The control handler: STOP and SHUTDOWN set the stop flag, INTERROGATE does nothing (both
  // answer 0); any other control is answered 120.
  std::uint32_t control_handler(std::uint32_t control);

  // The service's result once service_main has returned (none while it runs or without failure).
  std::optional<HostError> result() const;

 private:
  struct NodeThread;
  [[nodiscard]] std::expected<void, HostError> report_stopping(StatusHandle handle,
                                                               base::async::Watch<bool>& stop,
                                                               NodeThread& node);
  void pause(bool long_pause);
  // Whether a stop or shutdown control came, read under the mutex the control handler holds.
  bool stop_requested();

  HostParts parts_;
  std::atomic<bool> stop_flag_{false};
  std::mutex mutex_;
  std::condition_variable woken_;
  std::optional<HostError> result_;
};

// Runs the service under the manager: returns when the service has stopped; a failure is the
// dispatcher's (for example a program not started by the service control manager).
[[nodiscard]] std::expected<void, HostError> dispatch_service(HostParts parts);

// The parts of this build: the simulated service manager in the foreground, the simulated
// session table, real helper processes, and the given link and Node body.
HostParts system_parts(session::SessionLink link, NodeThreadBody node);

}  // namespace quillmere::service::windows_host
