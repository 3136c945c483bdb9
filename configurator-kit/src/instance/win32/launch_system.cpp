// The single-instance lock and the launch pipe on Windows: the lock file opened with no sharing,
// and a local named pipe that rejects remote clients, that only this user (and the system) may
// open, and whose server the sender checks to run as this user.

// clang-format off
#include "quillmere/base/win32/system.hpp"  // windows.h before the headers that need it
// clang-format on

#include "instance/launch_system.hpp"

#include <sddl.h>

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <thread>
#include <vector>

namespace quillmere::configurator_kit {

namespace fs = std::filesystem;
namespace win32 = base::win32;
using Kind = InstanceError::Kind;

namespace {

InstanceError system_error(Kind kind, const std::string& what, DWORD error) {
  return {kind, what + ": " + win32::error_text(error), {}};
}

std::wstring pipe_path(const std::string& name) { return L"\\\\.\\pipe\\" + win32::wide(name); }

DWORD remaining_ms(LaunchDeadline deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<DWORD>(std::min<std::int64_t>(left.count(), 60'000));
}

// The user SID of a token, in a buffer the caller keeps.
bool token_user(HANDLE token, std::vector<std::uint8_t>& buffer) {
  DWORD length = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &length);
  if (length == 0) return false;
  buffer.resize(length);
  return ::GetTokenInformation(token, TokenUser, buffer.data(), length, &length) != 0;
}

bool own_user(std::vector<std::uint8_t>& buffer) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  const bool read = token_user(token, buffer);
  ::CloseHandle(token);
  return read;
}

PSID sid_of(std::vector<std::uint8_t>& buffer) {
  return reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
}

// Whether the pipe's server process runs as the current user.
bool served_by_this_user(HANDLE pipe) {
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) return false;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return false;
  HANDLE token = nullptr;
  const BOOL opened = ::OpenProcessToken(process, TOKEN_QUERY, &token);
  ::CloseHandle(process);
  if (!opened) return false;
  std::vector<std::uint8_t> server;
  const bool read = token_user(token, server);
  ::CloseHandle(token);
  std::vector<std::uint8_t> mine;
  return read && own_user(mine) && ::EqualSid(sid_of(server), sid_of(mine));
}

class FileLock final : public ConfiguratorInstance::HeldLock {
 public:
  explicit FileLock(win32::Handle file) : file_(std::move(file)) {}

 private:
  win32::Handle file_;
};

// One overlapped operation, waited for until the deadline or the stop event.
InstanceResult<DWORD> finish(HANDLE handle, OVERLAPPED& ov, BOOL started, HANDLE stop,
                             DWORD wait_ms) {
  if (!started && ::GetLastError() != ERROR_IO_PENDING) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ||
        error == ERROR_PIPE_NOT_CONNECTED)
      return DWORD{0};
    return std::unexpected(system_error(Kind::Io, "the launch pipe failed", error));
  }
  HANDLE events[] = {ov.hEvent, stop};
  const DWORD waited = ::WaitForMultipleObjects(stop ? 2 : 1, events, FALSE, wait_ms);
  if (waited != WAIT_OBJECT_0) {
    ::CancelIoEx(handle, &ov);
    DWORD ignored = 0;
    ::GetOverlappedResult(handle, &ov, &ignored, TRUE);
    if (waited == WAIT_OBJECT_0 + 1)
      return std::unexpected(InstanceError{Kind::Cancelled, "stopped", {}});
    return std::unexpected(
        InstanceError{Kind::Timeout, "the launch pipe did not answer in time", {}});
  }
  DWORD n = 0;
  if (!::GetOverlappedResult(handle, &ov, &n, FALSE)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ||
        error == ERROR_PIPE_NOT_CONNECTED)
      return DWORD{0};
    return std::unexpected(system_error(Kind::Io, "the launch pipe failed", error));
  }
  return n;
}

class PipeConnection final : public LaunchConnection {
 public:
  // `stop`: the server's stop event (none for a client's connection).
  PipeConnection(win32::Handle pipe, HANDLE stop)
      : pipe_(std::move(pipe)),
        stop_(stop),
        event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  // Closing the handle, unlike DisconnectNamedPipe, leaves the acknowledgement for the sender to
  // read, and unlike a flush never waits on a sender that does not read.
  ~PipeConnection() override = default;

  InstanceResult<void> write_all(std::span<const std::uint8_t> bytes) override {
    for (std::size_t done = 0; done < bytes.size();) {
      OVERLAPPED ov{};
      ov.hEvent = event_.get();
      const BOOL started = ::WriteFile(pipe_.get(), bytes.data() + done,
                                       static_cast<DWORD>(bytes.size() - done), nullptr, &ov);
      auto n = finish(pipe_.get(), ov, started, stop_, INFINITE);
      if (!n) return std::unexpected(std::move(n).error());
      if (*n == 0) return std::unexpected(InstanceError{Kind::Io, "the launch pipe closed", {}});
      done += *n;
    }
    return {};
  }

  InstanceResult<std::size_t> read_some(std::span<std::uint8_t> into,
                                        LaunchDeadline deadline) override {
    OVERLAPPED ov{};
    ov.hEvent = event_.get();
    const BOOL started =
        ::ReadFile(pipe_.get(), into.data(), static_cast<DWORD>(into.size()), nullptr, &ov);
    auto n = finish(pipe_.get(), ov, started, stop_, remaining_ms(deadline));
    if (!n) return std::unexpected(std::move(n).error());
    return static_cast<std::size_t>(*n);
  }

 private:
  win32::Handle pipe_;
  HANDLE stop_;
  win32::Handle event_;
};

class PipeServer final : public LaunchServer {
 public:
  PipeServer(std::wstring path, win32::OwnerOnly security)
      : path_(std::move(path)),
        security_(std::move(security)),
        stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  InstanceResult<std::unique_ptr<LaunchConnection>> accept() override {
    if (::WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0)
      return std::unexpected(InstanceError{Kind::Cancelled, "stopped", {}});
    win32::Handle pipe(::CreateNamedPipeW(
        path_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, 0, 0, 0, security_.attributes()));
    if (!pipe.valid()) {
      const DWORD error = ::GetLastError();
      // Costs only this pass; the next one tries a new instance after a short pause.
      ::WaitForSingleObject(stop_.get(), 100);
      return std::unexpected(system_error(Kind::Io, "could not serve the launch pipe", error));
    }
    OVERLAPPED ov{};
    ov.hEvent = event_.get();
    ::ResetEvent(event_.get());
    const BOOL connected = ::ConnectNamedPipe(pipe.get(), &ov);
    if (!connected && ::GetLastError() != ERROR_PIPE_CONNECTED) {
      auto done = finish(pipe.get(), ov, FALSE, stop_.get(), INFINITE);
      if (!done) return std::unexpected(std::move(done).error());
    }
    return std::make_unique<PipeConnection>(std::move(pipe), stop_.get());
  }

  void stop() override { ::SetEvent(stop_.get()); }

 private:
  std::wstring path_;
  win32::OwnerOnly security_;
  win32::Handle stop_;
  win32::Handle event_;
};

}  // namespace

InstanceResult<std::unique_ptr<ConfiguratorInstance::HeldLock>> hold_lock_file(
    const fs::path& path) {
  win32::Handle file(::CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD error = ::GetLastError();
    return std::unexpected(
        system_error(error == ERROR_ACCESS_DENIED ? Kind::AccessDenied : Kind::Io,
                     "could not open the lock file", error));
  }
  return std::make_unique<FileLock>(std::move(file));
}

InstanceResult<std::unique_ptr<LaunchConnection>> connect_launch_pipe(
    const std::string& name, std::chrono::milliseconds timeout) {
  // The running Configurator may then bring its window to the front; the result does not matter.
  ::AllowSetForegroundWindow(ASFW_ANY);
  const std::wstring path = pipe_path(name);
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    win32::Handle pipe(::CreateFileW(
        path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe.valid()) {
      if (!served_by_this_user(pipe.get()))
        return std::unexpected(
            InstanceError{Kind::AccessDenied, "the launch pipe is served by another user", {}});
      return std::make_unique<PipeConnection>(std::move(pipe), nullptr);
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_ACCESS_DENIED)
      return std::unexpected(
          system_error(Kind::AccessDenied, "could not open the launch pipe", error));
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PIPE_BUSY)
      return std::unexpected(system_error(Kind::Io, "could not open the launch pipe", error));
    const auto now = std::chrono::steady_clock::now();
    if (now >= until)
      return std::unexpected(
          InstanceError{Kind::Timeout, "the launch pipe did not open in time", {}});
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(5), until - now));
    if (error == ERROR_PIPE_BUSY)
      ::WaitNamedPipeW(path.c_str(), static_cast<DWORD>(std::max<std::int64_t>(1, wait.count())));
    else
      std::this_thread::sleep_for(wait);
  }
}

InstanceResult<std::unique_ptr<LaunchServer>> serve_launch_pipe(const std::string& name) {
  auto security = win32::OwnerOnly::make();
  if (!security)
    return std::unexpected(
        system_error(Kind::Io, "could not protect the launch pipe", security.error()));
  return std::make_unique<PipeServer>(pipe_path(name), std::move(*security));
}

std::string ConfiguratorInstance::user_scope() {
  std::vector<std::uint8_t> user;
  LPWSTR text = nullptr;
  if (own_user(user) && ::ConvertSidToStringSidW(sid_of(user), &text)) {
    std::wstring sid(text);
    ::LocalFree(text);
    for (wchar_t& c : sid) c = static_cast<wchar_t>(std::towupper(c));
    return win32::utf8(sid);
  }
  wchar_t name[257];
  DWORD length = 257;
  if (::GetUserNameW(name, &length)) return win32::utf8(std::wstring_view(name, length - 1));
  return "unknown";
}

std::string ConfiguratorInstance::session() {
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  return std::to_string(session);
}

fs::path ConfiguratorInstance::default_folder() {
  if (const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA"); local != nullptr && *local)
    return fs::path(local) / L"Quillmere";
  return fs::temp_directory_path() / L"Quillmere";
}

}  // namespace quillmere::configurator_kit
