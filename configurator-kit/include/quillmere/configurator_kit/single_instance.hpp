#pragma once
// One Configurator per user and login session: the first start holds an exclusive lock file and
// listens on a per-user pipe; every later start hands its launch argument (a join-request link,
// or nothing) to the running one, waits for one acknowledgement byte and exits. The lock file is
// never deleted, so one left behind by a Configurator that crashed does not block the next.
//
// The hand-over frame, one per connection: a 2-byte big-endian length n (at most 512), then n
// bytes of UTF-8 (n = 0: no argument); the listener answers with the one byte 1.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::configurator_kit {

struct InstanceError {
  enum class Kind : std::uint8_t {
    Io,            // the lock is held, the pipe broke or ended early, no acknowledgement
    Timeout,       // the pipe did not appear, or did not answer, in time
    InvalidData,   // an argument too long to hand over
    AccessDenied,  // the pipe or its folder belongs to someone else
    Cancelled,     // the listener was stopped
  };
  Kind kind = Kind::Io;
  std::string message;
  // The failure this one was made from, when there is one.
  std::optional<std::string> cause;

  friend bool operator==(const InstanceError&, const InstanceError&) = default;
};

template <class T>
using InstanceResult = std::expected<T, InstanceError>;

namespace launch_frame {

inline constexpr std::size_t max_argument_bytes = 512;
inline constexpr std::uint8_t acknowledgement = 1;

// The frame of an argument (none counts as empty); more than 512 bytes is the invalid-data
// failure "launch argument too long".
[[nodiscard]] InstanceResult<std::vector<std::uint8_t>> encode(
    std::optional<std::string_view> argument);

// The argument length the 2-byte header announces, or none when it is more than 512.
std::optional<std::size_t> announced_length(std::span<const std::uint8_t, 2> header);

// The argument of n received bytes: none for n = 0, else their UTF-8 text (each byte that starts
// no well-formed sequence as U+FFFD).
std::optional<std::string> argument(std::span<const std::uint8_t> bytes);

// One whole frame at the start of `bytes`, as the listener reads it.
struct Decoded {
  enum class Status : std::uint8_t { Incomplete, TooLong, Complete };
  Status status = Status::Incomplete;
  std::optional<std::string> argument;
  std::size_t size = 0;  // bytes the frame took (Complete)
};
Decoded decode(std::span<const std::uint8_t> bytes);

}  // namespace launch_frame

class LaunchServer;

class ConfiguratorInstance {
 public:
  using Argument = std::optional<std::string>;
  // Called on the listener's thread for every launch handed over.
  using Handler = std::function<void(const Argument&)>;

  struct Location {
    std::filesystem::path lock_path;
    std::string pipe_name;
    bool operator==(const Location&) const = default;
  };

  // The current user's scope: the user's identifier in upper case (Windows: the SID; Linux: the
  // uid), or the user name when there is none.
  static std::string user_scope();
  // This process's login session number (decimal digits).
  static std::string session();
  // The lock path and pipe name of a scope; no folder means the default one (the folder
  // "quillmere" of the user's local state).
  static Location locate(std::string_view scope, std::optional<std::filesystem::path> folder);
  static std::filesystem::path default_folder();

  // Takes the lock, or hands the argument to the running Configurator, retrying both every 25 ms
  // until one succeeds or the limit passes ("The Configurator is running but does not answer.",
  // an I/O failure). None: the argument was handed over.
  [[nodiscard]] static InstanceResult<std::unique_ptr<ConfiguratorInstance>> start_or_forward(
      const std::filesystem::path& lock_path, const std::string& pipe_name,
      std::optional<std::string> argument, Handler handler, std::chrono::milliseconds limit);

  // The sender's side of the hand-over: connect within 200 ms (a time-out otherwise) to a pipe
  // served by this user, send the frame, wait up to 3 s for the acknowledgement.
  [[nodiscard]] static InstanceResult<void> forward(const std::string& pipe_name,
                                                    std::optional<std::string_view> argument);

  // Deletes the files "setup-*.lock" directly in the folder; a file that cannot be deleted is
  // skipped, a folder that cannot be listed ends it.
  static void delete_legacy_locks(const std::filesystem::path& folder);

  ~ConfiguratorInstance();
  ConfiguratorInstance(const ConfiguratorInstance&) = delete;
  ConfiguratorInstance& operator=(const ConfiguratorInstance&) = delete;

  // Stops listening (waiting up to 2 s for the listener) and releases the lock. Also done by
  // the destructor; a second call does nothing.
  void dispose();

  // The listener's pass loop, run on the listener's own thread from the constructor: one
  // connection after another, each within 3 s, until the server is stopped.
  static void listen_async(LaunchServer& server, const Handler& handler);

  class HeldLock;
  struct Listener;

 private:
  ConfiguratorInstance(std::unique_ptr<HeldLock> lock, std::string pipe_name, Handler handler);

  std::unique_ptr<HeldLock> lock_;
  std::shared_ptr<Listener> listener_;
};

// What the main window does with the end of the user's session (Windows' session messages).
struct SessionEnd {
  static constexpr std::uint32_t query_end_session = 0x0011;  // WM_QUERYENDSESSION
  static constexpr std::uint32_t end_session = 0x0016;        // WM_ENDSESSION
  // Restart only after an update closed the Configurator: not after a crash (1), a hang (2) or
  // a reboot (8).
  static constexpr std::uint32_t restart_flags = 11;

  struct Decision {
    std::intptr_t result = 0;
    bool run_end_action = false;
    bool operator==(const Decision&) const = default;
  };
  // WM_QUERYENDSESSION agrees (1); WM_ENDSESSION with a non-zero wParam runs the end action and
  // answers 0; any other message keeps the previous procedure's result.
  static Decision decide(std::uint32_t message, std::uintptr_t wparam, std::intptr_t previous);

  // Asks the system to start the Configurator again with `command_line` (none: no arguments)
  // after it was closed for the reasons `flags` leave in (RegisterApplicationRestart); the
  // system's result, an HRESULT. Linux has no such registration: 0, and nothing happens.
  static std::int32_t register_application_restart(std::optional<std::string> command_line,
                                                   std::uint32_t flags);

#ifdef _WIN32
  // Puts a window procedure in front of `window`'s (an HWND) that answers the session's messages
  // by `decide`: the end action runs (on the window's thread; a failure inside it is swallowed)
  // when the session really ends. At most one window per process, for the process's life; call
  // it on the window's thread. Fails with "SessionEnd already watches a window." for a second
  // window, and with "The window procedure could not be replaced (error N)." when Windows refuses
  // (then no window is watched).
  [[nodiscard]] static std::expected<void, std::string> watch(void* window,
                                                              std::function<void()> end_action);
#endif
};

}  // namespace quillmere::configurator_kit
