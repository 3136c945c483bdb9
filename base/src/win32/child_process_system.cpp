#include "child_process_system.hpp"

#include <windows.h>

#include <thread>

#include "quillmere/base/win32/system.hpp"

namespace quillmere::base::process {
namespace {

using win32::Handle;

// One argument as the C runtime's command-line parser reads it back: quoted when it holds a space
// or tab or is empty, backslashes doubled before a quote and at the end.
void append_argument(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

class WindowsChild final : public ChildProcess::System {
 public:
  WindowsChild(Handle process, Handle to_child, Handle from_child)
      : process_(std::move(process)),
        to_child_(std::move(to_child)),
        from_child_(std::move(from_child)) {}

  // Anonymous pipes have no overlapped reads: wait for bytes by looking at the pipe.
  std::optional<std::string> read(std::chrono::milliseconds limit) override {
    if (!from_child_.valid()) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      DWORD available = 0;
      if (!::PeekNamedPipe(from_child_.get(), nullptr, 0, nullptr, &available, nullptr))
        return std::nullopt;  // the child's end is closed
      if (available > 0) {
        std::string out(std::min<DWORD>(available, 4096), '\0');
        DWORD n = 0;
        if (!::ReadFile(from_child_.get(), out.data(), static_cast<DWORD>(out.size()), &n,
                        nullptr) ||
            n == 0)
          return std::nullopt;
        out.resize(n);
        return out;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::string();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  bool write(std::string_view bytes) override {
    while (!bytes.empty() && to_child_.valid()) {
      DWORD n = 0;
      if (!::WriteFile(to_child_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n,
                       nullptr) ||
          n == 0)
        return false;
      bytes.remove_prefix(n);
    }
    return bytes.empty();
  }

  void close_input() override { to_child_.reset(); }
  void close_output() override { from_child_.reset(); }

  std::optional<int> wait(std::chrono::milliseconds limit) override {
    if (::WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
      return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_.get(), &code);
    return static_cast<int>(code);
  }

  bool kill() override {
    if (::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return false;
    const bool killed = ::TerminateProcess(process_.get(), 137) != 0;
    ::WaitForSingleObject(process_.get(), INFINITE);
    return killed;
  }

 private:
  Handle process_;
  Handle to_child_;
  Handle from_child_;
};

std::string last_error() { return win32::error_text(::GetLastError()); }

}  // namespace

std::expected<std::unique_ptr<ChildProcess::System>, std::string> ChildProcess::System::start(
    const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const std::optional<std::vector<std::string>>& environment) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  if (!::CreatePipe(&in_read, &in_write, &inheritable, 0)) return std::unexpected(last_error());
  Handle child_in(in_read), to_child(in_write);
  if (!::CreatePipe(&out_read, &out_write, &inheritable, 0)) return std::unexpected(last_error());
  Handle from_child(out_read), child_out(out_write);
  // Only the child's ends are inherited.
  ::SetHandleInformation(to_child.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(from_child.get(), HANDLE_FLAG_INHERIT, 0);

  std::wstring line;
  append_argument(line, program.wstring());
  for (const auto& a : arguments) append_argument(line, win32::wide(a));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_in.get();
  startup.hStdOutput = child_out.get();
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  // A Unicode environment block: each entry and its NUL, then one more NUL.
  std::wstring block;
  if (environment) {
    for (const auto& e : *environment) {
      block += win32::wide(e);
      block.push_back(L'\0');
    }
    if (environment->empty()) block.push_back(L'\0');
    block.push_back(L'\0');
  }
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        environment ? CREATE_UNICODE_ENVIRONMENT : 0,
                        environment ? block.data() : nullptr, nullptr, &startup, &info))
    return std::unexpected(last_error());
  ::CloseHandle(info.hThread);
  return std::make_unique<WindowsChild>(Handle(info.hProcess), std::move(to_child),
                                        std::move(from_child));
}

std::expected<std::filesystem::path, std::error_code> running_program() {
  // A path longer than the buffer comes back cut to its size: grow until it fits.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::unexpected(win32::last_error());
    if (n < path.size()) {
      path.resize(n);
      return std::filesystem::path(path);
    }
    if (path.size() >= 32768) {
      return std::unexpected(win32::error_code(ERROR_INSUFFICIENT_BUFFER));
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace quillmere::base::process
