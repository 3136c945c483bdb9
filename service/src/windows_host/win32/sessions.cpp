// The Win32 session table: WTS, process images and tokens.
// clang-format off
#include "quillmere/base/win32/system.hpp"  // windows.h before the headers that need it
#include <wtsapi32.h>
// clang-format on

#include "quillmere/service/session_helper.hpp"
#include "windows_host/system.hpp"
#include "windows_host/win32/host_system.hpp"

namespace quillmere::service::windows_host {
namespace {

struct HandleToken final : Token {
  explicit HandleToken(HANDLE h) : handle(h) {}
  ~HandleToken() override { CloseHandle(handle); }
  HANDLE handle;
};

HANDLE handle_of(const Token& token) { return static_cast<const HandleToken&>(token).handle; }

std::string narrow(const wchar_t* text) {
  std::string out;
  for (; text && *text; ++text) out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  return out;
}

class Win32Sessions final : public SessionSystem {
 public:
  std::uint32_t active_console_session() override { return WTSGetActiveConsoleSessionId(); }

  std::expected<std::optional<SessionInfo>, SystemError> query_session_info(
      std::uint32_t session) override {
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSSessionInfo, &buffer,
                                     &bytes))
      return std::unexpected(system::last_error());
    if (buffer == nullptr) return std::optional<SessionInfo>();
    SessionInfo info{bytes, false};
    if (bytes >= sizeof(WTSINFOW))
      info.user_name_present = reinterpret_cast<const WTSINFOW*>(buffer)->UserName[0] != L'\0';
    WTSFreeMemory(buffer);
    return std::optional<SessionInfo>(info);
  }

  std::expected<std::vector<ProcessEntry>, SystemError> enumerate_processes() override {
    WTS_PROCESS_INFOW* list = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count))
      return std::unexpected(system::last_error());
    std::vector<ProcessEntry> entries;
    for (DWORD i = 0; i < count; ++i) {
      ProcessEntry e;
      e.session = list[i].SessionId;
      e.pid = list[i].ProcessId;
      e.name = narrow(list[i].pProcessName);
      if (list[i].pUserSid != nullptr)
        e.user_is_local_system = IsWellKnownSid(list[i].pUserSid, WinLocalSystemSid) != FALSE;
      entries.push_back(std::move(e));
    }
    WTSFreeMemory(list);
    return entries;
  }

  std::expected<std::filesystem::path, SystemError> process_image(std::uint32_t pid) override {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return std::unexpected(system::last_error());
    wchar_t buffer[MAX_PATH];
    DWORD size = MAX_PATH;
    const BOOL ok = QueryFullProcessImageNameW(process, 0, buffer, &size);
    const SystemError error = system::last_error();
    CloseHandle(process);
    if (!ok) return std::unexpected(error);
    return std::filesystem::path(std::wstring(buffer, size));
  }

  std::expected<std::unique_ptr<Token>, SystemError> open_process_token(
      std::uint32_t pid) override {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return std::unexpected(system::last_error());
    HANDLE token = nullptr;
    const BOOL ok = OpenProcessToken(process, TOKEN_QUERY | TOKEN_DUPLICATE, &token);
    const SystemError error = system::last_error();
    CloseHandle(process);
    if (!ok) return std::unexpected(error);
    return std::make_unique<HandleToken>(token);
  }

  std::expected<TokenFacts, SystemError> token_facts(const Token& token) override {
    alignas(TOKEN_USER) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    if (!GetTokenInformation(handle_of(token), TokenUser, user, sizeof user, &size))
      return std::unexpected(system::last_error());
    DWORD session = 0;
    if (!GetTokenInformation(handle_of(token), TokenSessionId, &session, sizeof session, &size))
      return std::unexpected(system::last_error());
    const auto* owner = reinterpret_cast<const TOKEN_USER*>(user);
    return TokenFacts{IsWellKnownSid(owner->User.Sid, WinLocalSystemSid) != FALSE, session};
  }

  std::expected<std::unique_ptr<Token>, SystemError> duplicate_primary(
      const Token& token) override {
    HANDLE primary = nullptr;
    if (!DuplicateTokenEx(handle_of(token), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY,
                          nullptr, SecurityImpersonation, TokenPrimary, &primary))
      return std::unexpected(system::last_error());
    return std::make_unique<HandleToken>(primary);
  }

  bool one_user_system() override { return base::win32::running_under_wine(); }
};

}  // namespace

std::shared_ptr<SessionSystem> win32_sessions() { return std::make_shared<Win32Sessions>(); }

HANDLE token_handle(const Token& token) { return handle_of(token); }

}  // namespace quillmere::service::windows_host
