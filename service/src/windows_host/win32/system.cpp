#include "windows_host/system.hpp"

#include <fmt/format.h>
#include <windows.h>

#include <atomic>
#include <thread>

#include "quillmere/base/child_process.hpp"
#include "quillmere/base/utf8.hpp"
#include "quillmere/service/session_helper.hpp"

namespace quillmere::service::windows_host {

OwnedPipe::~OwnedPipe() {
  if (handle_ != invalid) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

namespace system {
namespace {

std::atomic<bool> stop_requested{false};

BOOL WINAPI on_console_control(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
    stop_requested.store(true);
    return TRUE;
  }
  return FALSE;
}

std::wstring wide(std::string_view text) {
  const std::u16string units = base::utf8::to_utf16(text);
  return std::wstring(units.begin(), units.end());
}

}  // namespace

SystemError error_of(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  for (DWORD i = 0; i < n; ++i) {
    // The system's texts end with a line break; they are ASCII in the English system.
    const wchar_t c = buffer[i];
    if (c == L'\r' || c == L'\n') continue;
    text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  if (buffer) LocalFree(buffer);
  return SystemError{code, fmt::format("{} (os error {})", text, code)};
}

void hold_stop_signals() { SetConsoleCtrlHandler(on_console_control, TRUE); }
void release_stop_signals() { SetConsoleCtrlHandler(on_console_control, FALSE); }

bool wait_for_stop_signal(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (stop_requested.exchange(false)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return stop_requested.exchange(false);
}

std::expected<std::shared_ptr<void>, SystemError> hold_name(const std::string& name) {
  const std::wstring named = wide("Local\\" + name);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, named.c_str());
  if (event == nullptr) return std::unexpected(last_error());
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(event);
    return std::unexpected(error_of(ERROR_ALREADY_EXISTS));
  }
  return std::shared_ptr<void>(event, [](void* h) { CloseHandle(static_cast<HANDLE>(h)); });
}

std::expected<std::filesystem::path, SystemError> running_program() {
  auto path = base::process::running_program();
  if (!path) return std::unexpected(error_of(static_cast<DWORD>(path.error().value())));
  return *path;
}

SystemError last_error() {
  // Some calls fail without setting an error code (Wine's session queries, for one); code 0 would
  // read as success, and a service stopping on it would report a clean stop.
  if (const DWORD code = GetLastError(); code != ERROR_SUCCESS) return error_of(code);
  return SystemError{error_gen_failure, "the system call failed without an error code"};
}

}  // namespace system
}  // namespace quillmere::service::windows_host
