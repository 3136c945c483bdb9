// The Configurator pipe on Windows: the client end of the service's named pipe, opened with
// exactly the rights the pipe grants interactive users, and its server process identified by
// its token's user.

// clang-format off
#include "quillmere/base/win32/system.hpp"  // windows.h before the headers that need it
// clang-format on

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/stream_handle.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/base/clock.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/configurator_kit/main_window_model.hpp"
#include "quillmere/configurator_kit/pipe.hpp"

namespace quillmere::configurator_kit {

namespace {

namespace clock = base::clock;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto retry_every = std::chrono::milliseconds(10);
// Read data, write data, read attributes, synchronize: what the service's access list grants.
constexpr DWORD pipe_rights = 0x100083;

LinkError stream_failure(const std::error_code& ec) {
  if (ec == asio::error::operation_aborted) return LinkError::cancelled();
  if (ec == asio::error::bad_descriptor) return {LinkError::Kind::Disposed, ec.message(), {}};
  return {LinkError::Kind::Io, ec.message(), {}};
}

class PipeHandleStream final : public PipeStream {
 public:
  explicit PipeHandleStream(asio::windows::stream_handle handle) : handle_(std::move(handle)) {}
  ~PipeHandleStream() override {
    std::error_code ignored;
    handle_.close(ignored);
  }

  asio::awaitable<LinkResult<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    // CancelIoEx ends only the reads already issued, so a read issued after close() would wait
    // until the server writes or hangs up, which a disposed connection's server need not do. The
    // read is issued under the lock close() takes, and not at all once closed.
    auto [ec, n] =
        co_await asio::async_initiate<decltype(use_tuple), void(std::error_code, std::size_t)>(
            [this, into](auto handler) {
              std::lock_guard lock(issue_mutex_);
              if (closed_.load()) {
                auto executor = asio::get_associated_executor(handler, handle_.get_executor());
                asio::post(executor, [handler = std::move(handler)]() mutable {
                  std::move(handler)(asio::error::operation_aborted, std::size_t{0});
                });
                return;
              }
              handle_.async_read_some(asio::buffer(into.data(), into.size()), std::move(handler));
            },
            use_tuple);
    if (ec == asio::error::eof || ec == asio::error::broken_pipe ||
        ec == std::error_code(ERROR_BROKEN_PIPE, std::system_category()))
      co_return std::size_t{0};
    if (ec) {
      if (closed_.load()) co_return std::size_t{0};
      co_return std::unexpected(stream_failure(ec));
    }
    co_return n;
  }

  asio::awaitable<LinkResult<void>> write_all(std::span<const std::uint8_t> bytes) override {
    if (closed_.load())
      co_return std::unexpected(LinkError{LinkError::Kind::Disposed, "the pipe is closed", {}});
    auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple);
    auto [ec, n] =
        co_await asio::async_write(handle_, asio::buffer(bytes.data(), bytes.size()), token);
    if (ec) co_return std::unexpected(stream_failure(ec));
    co_return LinkResult<void>();
  }

  void close() override {
    // Cancelling the handle's I/O is safe from any thread; the handle itself is closed when the
    // stream goes.
    std::lock_guard lock(issue_mutex_);
    if (!closed_.exchange(true)) ::CancelIoEx(handle_.native_handle(), nullptr);
  }

 private:
  asio::windows::stream_handle handle_;
  std::mutex issue_mutex_;
  std::atomic<bool> closed_{false};
};

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The user SID of a token, in a buffer the caller keeps.
bool token_user(HANDLE token, std::vector<std::uint8_t>& buffer) {
  DWORD length = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &length);
  if (length == 0) return false;
  buffer.resize(length);
  return ::GetTokenInformation(token, TokenUser, buffer.data(), length, &length) != 0;
}

// The process id of the registered service as the service manager reports it; none when it is
// not running or cannot be asked.
std::optional<DWORD> service_process() {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return std::nullopt;
  const std::wstring name = widen(service_name());
  SC_HANDLE service = ::OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
  std::optional<DWORD> pid;
  if (service != nullptr) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                               sizeof status, &needed) &&
        status.dwCurrentState == SERVICE_RUNNING && status.dwProcessId != 0)
      pid = status.dwProcessId;
    ::CloseServiceHandle(service);
  }
  ::CloseServiceHandle(manager);
  return pid;
}

// Wine runs every process as one user, so no server there runs as LocalSystem: the service's pipe
// is accepted when the registered service's own process serves it.
bool served_by_the_service_under_wine(ULONG server) {
  if (!base::win32::running_under_wine()) return false;
  const std::optional<DWORD> service = service_process();
  if (!service || *service != server) return false;
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) {
    base::log::warn("quillmere::configurator_kit::pipe",
                    "every process runs as one user here; the service's pipe is accepted from "
                    "the registered service's own process",
                    {base::log::field("pid", static_cast<std::uint64_t>(server))});
  }
  return true;
}

// The service's pipe must be served by a process running as LocalSystem; any other pipe by this
// user or by LocalSystem.
LinkResult<void> check_server(HANDLE pipe, bool service) {
  const LinkError denied{LinkError::Kind::AccessDenied, "the pipe is served by another user", {}};
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) return std::unexpected(denied);
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return std::unexpected(denied);
  HANDLE token = nullptr;
  const BOOL opened = ::OpenProcessToken(process, TOKEN_QUERY, &token);
  ::CloseHandle(process);
  if (!opened) return std::unexpected(denied);
  std::vector<std::uint8_t> server;
  const bool read = token_user(token, server);
  ::CloseHandle(token);
  if (!read) return std::unexpected(denied);
  PSID server_sid = reinterpret_cast<TOKEN_USER*>(server.data())->User.Sid;
  if (::IsWellKnownSid(server_sid, WinLocalSystemSid)) return {};
  if (service) {
    if (served_by_the_service_under_wine(pid)) return {};
    return std::unexpected(denied);
  }
  HANDLE own = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &own)) return std::unexpected(denied);
  std::vector<std::uint8_t> mine;
  const bool read_own = token_user(own, mine);
  ::CloseHandle(own);
  if (read_own && ::EqualSid(server_sid, reinterpret_cast<TOKEN_USER*>(mine.data())->User.Sid))
    return {};
  return std::unexpected(denied);
}

}  // namespace

std::string resolve_pipe_name() {
  const char* named = std::getenv("QUILLMERE_IPC");
  if (named == nullptr) return windows_pipe_name(std::nullopt);
  return windows_pipe_name(std::string_view(named));
}

asio::awaitable<LinkResult<std::unique_ptr<PipeStream>>> open_pipe(std::string name) {
  auto executor = co_await asio::this_coro::executor;
  const bool service = name == "quillmere";
  const std::wstring path = L"\\\\.\\pipe\\" + widen(name);
  const auto until = clock::Clock::now() + std::chrono::milliseconds(pipe_connect_timeout_ms);
  for (;;) {
    HANDLE pipe = ::CreateFileW(
        path.c_str(), pipe_rights, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      auto checked = check_server(pipe, service);
      if (!checked) {
        ::CloseHandle(pipe);
        co_return std::unexpected(std::move(checked).error());
      }
      asio::windows::stream_handle handle(executor, pipe);
      co_return std::make_unique<PipeHandleStream>(std::move(handle));
    }
    const DWORD error = ::GetLastError();
    const std::error_code ec(static_cast<int>(error), std::system_category());
    if (error == ERROR_ACCESS_DENIED)
      co_return std::unexpected(LinkError{LinkError::Kind::AccessDenied, ec.message(), {}});
    if (error == ERROR_PATH_NOT_FOUND)
      co_return std::unexpected(LinkError{LinkError::Kind::NotFound, ec.message(), {}});
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PIPE_BUSY)
      co_return std::unexpected(LinkError{LinkError::Kind::Io, ec.message(), {}});
    const auto now = clock::Clock::now();
    if (now >= until)
      co_return std::unexpected(
          LinkError{LinkError::Kind::Timeout, "the pipe " + name + " did not open in time", {}});
    clock::Timer timer(executor, std::min<clock::Duration>(retry_every, until - now));
    auto [waited] = co_await timer.async_wait(use_tuple);
    if (waited) co_return std::unexpected(LinkError::cancelled());
  }
}

}  // namespace quillmere::configurator_kit
