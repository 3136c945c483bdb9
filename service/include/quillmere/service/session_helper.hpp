#pragma once
// The session helper: one copy of quillmere-core (--windows-session) kept running in the console
// session, started with the console's Winlogon token on the Winlogon or the Default desktop,
// replaced when the console moves to another session, restarted when it ends, and ended through
// its kill-on-close job when the service stops. Every step runs on the service-control thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/service/network_access.hpp"
#include "quillmere/service/windows_host.hpp"

namespace quillmere::service::windows_host {

inline constexpr std::string_view helpers_target =
    "quillmere_core::windows_host::supervision::helpers";
inline constexpr std::uint32_t no_console_session = 0xFFFFFFFF;
// The size of WTSINFOW: a smaller session information buffer is refused.
inline constexpr std::size_t session_info_size = 216;
inline constexpr std::chrono::seconds helper_stop_wait{5};
inline constexpr std::string_view helper_switch = "--windows-session";
inline constexpr std::string_view winlogon_desktop = "winsta0\\winlogon";
inline constexpr std::string_view default_desktop = "winsta0\\default";

namespace steps {
inline constexpr std::string_view read_console_session = "read the console session";
inline constexpr std::string_view create_job = "create the helper's job";
inline constexpr std::string_view open_winlogon_token = "open the console Winlogon token";
inline constexpr std::string_view create_input_pipe = "create the helper's input pipe";
inline constexpr std::string_view create_output_pipe = "create the helper's output pipe";
inline constexpr std::string_view prepare_attributes = "prepare the helper's attributes";
inline constexpr std::string_view create_helper = "create the session helper process";
inline constexpr std::string_view terminate_helper = "terminate the session helper";
inline constexpr std::string_view wait_helper = "wait for the session helper";
}  // namespace steps

namespace texts {
inline constexpr std::string_view no_console_session_info =
    "could not read the Windows console session";
inline constexpr std::string_view winlogon_token_unavailable = "console Winlogon token unavailable";
inline constexpr std::string_view unexpected_winlogon = "unexpected Winlogon process";
}  // namespace texts

// Win32 codes of the own failures above: ERROR_NOT_FOUND and ERROR_ACCESS_DENIED.
inline constexpr std::uint32_t error_not_found = 1168;
inline constexpr std::uint32_t error_access_denied = 5;

// A pipe end: a file descriptor, or a HANDLE's value.
using PipeHandle = std::intptr_t;

// One end of a pipe, closed when it goes.
class OwnedPipe {
 public:
  OwnedPipe() = default;
  explicit OwnedPipe(PipeHandle handle) : handle_(handle) {}
  ~OwnedPipe();
  OwnedPipe(OwnedPipe&& other) noexcept : handle_(other.release()) {}
  OwnedPipe& operator=(OwnedPipe&& other) noexcept;
  PipeHandle get() const { return handle_; }
  PipeHandle release() { return std::exchange(handle_, invalid); }
  explicit operator bool() const { return handle_ != invalid; }
  static constexpr PipeHandle invalid = -1;

 private:
  PipeHandle handle_ = invalid;
};

// The shared session link slot as the supervisor uses it: attaching a helper's two pipe ends
// (the service reads the helper's output and writes its input), and dropping the link.
class HelperLink {
 public:
  virtual ~HelperLink() = default;
  // Takes both ends; any previous link is dropped first.
  virtual void attach(OwnedPipe from_helper, OwnedPipe to_helper) = 0;
  virtual void detach() = 0;
};

// The session link as the supervisor's slot: an attached helper's output is read by the link's
// reply reader and its input becomes the link's writer; a detach drops the link, so requests
// still waiting on that helper fail at once.
std::shared_ptr<HelperLink> session_link_slot(session::SessionLink link);

// ---- the system layer: sessions and tokens

struct SessionInfo {
  std::size_t bytes = 0;           // the size of the buffer WTSQuerySessionInformationW gave
  bool user_name_present = false;  // the buffer's UserName starts with a character
};

// One entry of WTSEnumerateProcessesW.
struct ProcessEntry {
  std::uint32_t session = 0;
  std::uint32_t pid = 0;
  std::string name;
  // Whether the user SID is present and is LocalSystem (IsWellKnownSid); none: no SID.
  std::optional<bool> user_is_local_system;
};

// What GetTokenInformation tells of a token.
struct TokenFacts {
  bool user_is_local_system = false;
  std::uint32_t session = 0;
};

// A token handle.
class Token {
 public:
  virtual ~Token() = default;
};

class SessionSystem {
 public:
  virtual ~SessionSystem() = default;
  // WTSGetActiveConsoleSessionId: no_console_session when there is none.
  virtual std::uint32_t active_console_session() = 0;
  // WTSQuerySessionInformationW with WTSSessionInfo; none: the call gave no buffer.
  [[nodiscard]] virtual std::expected<std::optional<SessionInfo>, SystemError> query_session_info(
      std::uint32_t session) = 0;
  [[nodiscard]] virtual std::expected<std::vector<ProcessEntry>, SystemError>
  enumerate_processes() = 0;
  // OpenProcess (PROCESS_QUERY_LIMITED_INFORMATION) and QueryFullProcessImageNameW.
  [[nodiscard]] virtual std::expected<std::filesystem::path, SystemError> process_image(
      std::uint32_t pid) = 0;
  // OpenProcessToken with TOKEN_QUERY and TOKEN_DUPLICATE.
  [[nodiscard]] virtual std::expected<std::unique_ptr<Token>, SystemError> open_process_token(
      std::uint32_t pid) = 0;
  [[nodiscard]] virtual std::expected<TokenFacts, SystemError> token_facts(const Token& token) = 0;
  // DuplicateTokenEx into a primary token (SecurityImpersonation).
  [[nodiscard]] virtual std::expected<std::unique_ptr<Token>, SystemError> duplicate_primary(
      const Token& token) = 0;
  // Whether every process of the system runs as one user, with no LocalSystem and no Winlogon
  // (Wine, as its ntdll says).
  virtual bool one_user_system() { return false; }
};

// ---- the system layer: the helper's job, pipes and process

// A job object with the kill-on-close limit: closing it (destroying this) ends its processes.
class HelperJob {
 public:
  virtual ~HelperJob() = default;
};

// A helper process handle; destroying it closes the handle and does not end the process.
class HelperProcess {
 public:
  virtual ~HelperProcess() = default;
  // TerminateProcess with exit code 0.
  [[nodiscard]] virtual std::expected<void, SystemError> terminate() = 0;
  // WaitForSingleObject: true when the process has ended, false when it still runs.
  [[nodiscard]] virtual std::expected<bool, SystemError> wait(std::uint32_t milliseconds) = 0;
  virtual std::uint32_t id() const = 0;
};

// An anonymous pipe: the helper's end is inheritable, the service's is not.
struct HelperPipe {
  OwnedPipe read;
  OwnedPipe write;
};

// The process the launch asks for.
struct LaunchCommand {
  std::filesystem::path application;
  std::string command_line;  // "\"{program}\" --windows-session"
  std::string desktop;       // winsta0\winlogon or winsta0\default
  bool operator==(const LaunchCommand&) const = default;
};

class HelperProcesses {
 public:
  virtual ~HelperProcesses() = default;
  [[nodiscard]] virtual std::expected<std::unique_ptr<HelperJob>, SystemError> create_job() = 0;
  // `helper_reads`: the helper's end is the read end (its input), else the write end.
  [[nodiscard]] virtual std::expected<HelperPipe, SystemError> create_pipe(bool helper_reads) = 0;
  // CreateProcessAsUserW in the job with only the two pipe ends inherited, as standard input and
  // output, no standard error, the service's environment, no window.
  [[nodiscard]] virtual std::expected<std::unique_ptr<HelperProcess>, SystemError> create_process(
      const Token& token, HelperJob& job, const LaunchCommand& command, PipeHandle input,
      PipeHandle output) = 0;
};

// ---- the supervisor

struct SessionHelper {
  std::unique_ptr<HelperJob> job;  // none once closed
  std::unique_ptr<HelperProcess> process;
  std::uint32_t session = 0;

  [[nodiscard]] std::expected<void, HostError> terminate();
  // Ended (true), still running (false), or the failure; the duration in whole milliseconds,
  // capped at 0xFFFFFFFE.
  [[nodiscard]] std::expected<bool, HostError> wait(std::chrono::nanoseconds duration);
};

// What a launch said once and need not say again.
struct LaunchNotes {
  bool session_from_processes = false;
  bool explorer_token = false;
};

struct SessionHelperSupervisor {
  std::optional<SessionHelper> helper;
  std::filesystem::path program;
  std::filesystem::path winlogon;
  std::shared_ptr<HelperLink> link;
  std::vector<SessionHelper> retired;
  FailureLog start_failures;
  std::shared_ptr<SessionSystem> sessions;
  std::shared_ptr<HelperProcesses> processes;
  LaunchNotes notes;
};

// One supervision step; true asks for a pause of 1 second before the next, false 100 ms.
bool supervise_session_helper(SessionHelperSupervisor& supervisor);

// Where the system cannot describe the console session (Wine answers no WTSSessionInfo query)
// the session is read from its processes: it exists when any process runs in it, and somebody is
// signed in when the system's explorer.exe runs there. Where every process runs as one user
// (Wine: no Winlogon, no LocalSystem), the helper takes the token of that explorer.exe. Each is
// logged once per `notes`.
[[nodiscard]] std::expected<SessionHelper, HostError> launch_session_helper(
    SessionSystem& sessions, HelperProcesses& processes, const std::filesystem::path& program,
    const std::filesystem::path& winlogon, HelperLink& link, std::uint32_t session,
    LaunchNotes* notes = nullptr);

// The console's Winlogon token: the first process entry that passes the five tests.
[[nodiscard]] std::expected<std::unique_ptr<Token>, HostError> find_winlogon_token(
    SessionSystem& sessions, const std::filesystem::path& winlogon, std::uint32_t session);

// The console session's explorer.exe token where every process runs as one user: the first entry
// of the session named explorer.exe whose image is the system's (in the Windows folder or its
// System32) and whose token is of that session.
[[nodiscard]] std::expected<std::unique_ptr<Token>, HostError> find_explorer_token(
    SessionSystem& sessions, const std::filesystem::path& winlogon, std::uint32_t session);

// The launch's command for the program: the quoted program path and " --windows-session", on the
// Winlogon desktop when nobody is signed in, else the Default one.
LaunchCommand helper_command(const std::filesystem::path& program, bool signed_in);

}  // namespace quillmere::service::windows_host
