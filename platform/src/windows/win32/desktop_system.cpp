// The console session as the Windows build's renderer supervisor reads it.
#include "quillmere/platform/windows/desktop.hpp"
// clang-format off
#include "quillmere/base/win32/system.hpp"  // windows.h before the headers that need it
#include <wtsapi32.h>
// clang-format on

#include <atomic>
#include <cstring>
#include <cwchar>
#include <iterator>

#include "quillmere/base/log.hpp"

namespace quillmere::platform::windows {
namespace {

// The session's extended information (WTSSessionInfoEx at level 1), which the compiler's headers
// lack: the information class and the record as the system documents them.
constexpr auto session_info_ex = static_cast<WTS_INFO_CLASS>(25);
constexpr LONG session_flag_locked = 0;
constexpr LONG session_flag_unlocked = 1;

struct SessionInfoLevel1 {
  ULONG session_id;
  WTS_CONNECTSTATE_CLASS session_state;
  LONG session_flags;
  WCHAR win_station_name[33];
  WCHAR user_name[21];
  WCHAR domain_name[18];
  LARGE_INTEGER logon_time;
  LARGE_INTEGER connect_time;
  LARGE_INTEGER disconnect_time;
  LARGE_INTEGER last_input_time;
  LARGE_INTEGER current_time;
  DWORD incoming_bytes;
  DWORD outgoing_bytes;
  DWORD incoming_frames;
  DWORD outgoing_frames;
  DWORD incoming_compressed_bytes;
  DWORD outgoing_compressed_bytes;
};

struct SessionInfoEx {
  DWORD level;
  union {
    SessionInfoLevel1 level1;
  } data;
};
static_assert(sizeof(SessionInfoEx) == 232);

// The console session's extended information; none when the system answers none.
std::optional<SessionInfo> read_console_session() {
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, ::WTSGetActiveConsoleSessionId(),
                                     session_info_ex, &buffer, &bytes) ||
      buffer == nullptr)
    return std::nullopt;
  SessionInfo info;
  info.size = bytes;
  if (bytes >= sizeof(SessionInfoEx)) {
    SessionInfoEx record;
    std::memcpy(&record, buffer, sizeof record);
    const SessionInfoLevel1& l1 = record.data.level1;
    info.level = record.level;
    info.state = l1.session_state == WTSActive      ? SessionState::Active
                 : l1.session_state == WTSConnected ? SessionState::Connected
                                                    : SessionState::Other;
    info.lock = l1.session_flags == session_flag_locked     ? SessionLock::Locked
                : l1.session_flags == session_flag_unlocked ? SessionLock::Unlocked
                                                            : SessionLock::Unknown;
    const std::wstring_view user(l1.user_name, ::wcsnlen(l1.user_name, std::size(l1.user_name)));
    info.user_name = base::win32::utf8(user);
    info.logon_time = l1.logon_time.QuadPart;
  }
  ::WTSFreeMemory(buffer);
  return info;
}

// The console session's user name (WTSUserName); none when it cannot be read.
std::optional<std::string> console_user_name() {
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, ::WTSGetActiveConsoleSessionId(),
                                     WTSUserName, &buffer, &bytes) ||
      buffer == nullptr)
    return std::nullopt;
  const std::wstring_view name(buffer, ::wcsnlen(buffer, bytes / sizeof(wchar_t)));
  std::string user = base::win32::utf8(name);
  ::WTSFreeMemory(buffer);
  return user;
}

// The console session as the renderer supervisor reads it.
class ConsoleSession final : public SessionSource {
 public:
  explicit ConsoleSession(std::shared_ptr<InputSystem> input) : input_(std::move(input)) {}
  std::optional<std::string> input_desktop() override { return input_desktop_state(*input_); }
  std::optional<SessionInfo> session_info() override {
    if (auto info = read_console_session()) return info;
    return assembled();
  }

 private:
  // A system without the extended record (Wine answers no WTSSessionInfoEx query) still names the
  // console's user, and this process runs in that session: it is active, and unlocked while its
  // Default desktop takes input (a locked session's input goes to the Winlogon desktop).
  std::optional<SessionInfo> assembled() {
    auto user = console_user_name();
    const std::optional<std::string> desktop = input_desktop_state(*input_);
    if (!user || !desktop) return std::nullopt;
    if (!said_assembled_.exchange(true)) {
      base::log::warn("quillmere_platform::windows",
                      "the console session's extended information is unavailable; it is read "
                      "from its user and input desktop",
                      {base::log::field("user", *user), base::log::field("desktop", *desktop)});
    }
    SessionInfo info;
    info.size = sizeof(SessionInfoEx);
    info.state = SessionState::Active;
    info.lock = input_desktop_is_default(*input_) ? SessionLock::Unlocked : SessionLock::Locked;
    info.user_name = std::move(*user);
    return info;
  }

  std::shared_ptr<InputSystem> input_;
  std::atomic<bool> said_assembled_{false};
};

}  // namespace

std::shared_ptr<SessionSource> make_console_session(std::shared_ptr<InputSystem> input) {
  return std::make_shared<ConsoleSession>(std::move(input));
}

Outcome<std::shared_ptr<Desktop>> platform_desktop(WindowsNode node) {
  if (node == WindowsNode::SessionHelper) return WindowsDesktop::session_helper(windows_system());
  return WindowsDesktop::user(windows_system());
}

}  // namespace quillmere::platform::windows
