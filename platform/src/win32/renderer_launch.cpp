// Starting the Portal renderer on Windows: a restricted token suited to the desktop, a private
// outbound named pipe whose read-only client end is the renderer's standard input, output and
// error, and nothing else inherited. The renderer's 32-bit status is its exit code.
// clang-format off
#include "quillmere/base/win32/system.hpp"  // windows.h before the headers that need it
// clang-format on
#include "quillmere/platform/renderer_launch.hpp"

#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <memory>
#include <string>
#include <vector>

#include "quillmere/base/child_process.hpp"
#include "quillmere/base/random.hpp"

namespace quillmere::platform {

namespace {

using base::win32::Handle;
using base::win32::last_error;

// The renderer's pipe may hold this much before a write finds it full.
constexpr DWORD pipe_buffer_bytes = 4'194'304;
constexpr std::wstring_view pipe_prefix = L"\\\\.\\pipe\\Quillmere.Drawing.";
// Only the system may open the pipe; the renderer gets its end inherited.
constexpr const wchar_t* pipe_sddl = L"D:P(A;;GA;;;SY)";

std::error_code failure(std::errc e) { return std::make_error_code(e); }

// The one launch failure that is no system error of its own.
class UiAccessCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "renderer launch"; }
  std::string message(int) const override { return "renderer token has UIAccess"; }
};

std::error_code ui_access_failure() {
  static const UiAccessCategory category;
  return {1, category};
}

class PipedRenderer final : public RendererProcess {
 public:
  PipedRenderer(Handle process, int input) : process_(std::move(process)), input_(input) {}
  ~PipedRenderer() override { end(); }

  std::expected<PortalWrite, std::error_code> write(const PortalMessage& message) override {
    if (input_ < 0) return std::unexpected(failure(std::errc::broken_pipe));
    return protocol::portal_messages::write_portal_message(input_, message);
  }

  std::optional<std::optional<std::uint32_t>> exited() override {
    if (ended_) return result_;
    if (!process_.valid()) return finish(std::nullopt);
    const DWORD wait = ::WaitForSingleObject(process_.get(), 0);
    if (wait == WAIT_TIMEOUT) return std::nullopt;
    DWORD code = 0;
    if (wait == WAIT_OBJECT_0 && ::GetExitCodeProcess(process_.get(), &code)) return finish(code);
    return finish(std::nullopt);
  }

  void end() override {
    if (!ended_ && process_.valid()) {
      if (::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
        ::TerminateProcess(process_.get(), 1);
        ::WaitForSingleObject(process_.get(), 500);
      }
      (void)exited();
    }
    close();
  }

 private:
  std::optional<std::uint32_t> finish(std::optional<std::uint32_t> status) {
    ended_ = true;
    result_ = status;
    close();
    return result_;
  }

  void close() {
    if (input_ >= 0) ::_close(input_);  // closes the pipe's server end
    input_ = -1;
    process_.reset();
  }

  Handle process_;
  int input_;
  bool ended_ = false;
  std::optional<std::uint32_t> result_;
};

// A security descriptor from its text, released with LocalFree.
struct Descriptor {
  PSECURITY_DESCRIPTOR value = nullptr;
  ~Descriptor() {
    if (value) ::LocalFree(value);
  }
};

struct AttributeList {
  std::vector<std::uint8_t> storage;
  bool initialised = false;
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  }
  ~AttributeList() {
    if (initialised) ::DeleteProcThreadAttributeList(get());
  }
};

struct Environment {
  void* block = nullptr;
  ~Environment() {
    if (block) ::DestroyEnvironmentBlock(block);
  }
};

// The token the renderer runs with: on the Winlogon desktop this process's own, on the user's
// desktop the signed-in user's at low integrity; either way without privileges and never with
// UIAccess.
std::expected<Handle, std::error_code> renderer_token(RendererDesktop desktop, DWORD session) {
  HANDLE raw = nullptr;
  DWORD flags = DISABLE_MAX_PRIVILEGE;
  if (desktop == RendererDesktop::Winlogon) {
    if (!::OpenProcessToken(::GetCurrentProcess(),
                            TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, &raw))
      return std::unexpected(last_error());
  } else {
    if (!::WTSQueryUserToken(session, &raw)) return std::unexpected(last_error());
    flags |= LUA_TOKEN;
  }
  Handle source(raw);
  raw = nullptr;
  if (!::CreateRestrictedToken(source.get(), flags, 0, nullptr, 0, nullptr, 0, nullptr, &raw))
    return std::unexpected(last_error());
  Handle token(raw);
  if (desktop == RendererDesktop::Default) {
    DWORD sid_size = SECURITY_MAX_SID_SIZE;
    std::vector<std::uint8_t> sid(sid_size);
    if (!::CreateWellKnownSid(WinLowLabelSid, nullptr, sid.data(), &sid_size))
      return std::unexpected(last_error());
    TOKEN_MANDATORY_LABEL label{};
    label.Label.Sid = sid.data();
    label.Label.Attributes = SE_GROUP_INTEGRITY;
    if (!::SetTokenInformation(token.get(), TokenIntegrityLevel, &label,
                               sizeof label + ::GetLengthSid(sid.data())))
      return std::unexpected(last_error());
  }
  DWORD ui_access = 0;
  DWORD got = 0;
  // Wine has no UIAccess at all and does not answer the query: no token there can carry it.
  if (!::GetTokenInformation(token.get(), TokenUIAccess, &ui_access, sizeof ui_access, &got) &&
      !base::win32::running_under_wine())
    return std::unexpected(last_error());
  if (ui_access != 0) return std::unexpected(ui_access_failure());
  return token;
}

class ProcessLauncher final : public RendererLauncher {
 public:
  explicit ProcessLauncher(std::filesystem::path renderer) : renderer_(std::move(renderer)) {}

  std::expected<std::unique_ptr<RendererProcess>, std::error_code> launch(
      RendererDesktop desktop) override {
    DWORD session = 0;
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session))
      return std::unexpected(last_error());
    auto token = renderer_token(desktop, session);
    if (!token) return std::unexpected(token.error());

    // A new, unguessable name for every launch; the first-instance flag makes sure nobody else
    // holds it.
    const std::wstring name =
        std::wstring(pipe_prefix) + base::win32::wide(base::random::hex_token128());
    Descriptor descriptor;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(pipe_sddl, SDDL_REVISION_1,
                                                                &descriptor.value, nullptr))
      return std::unexpected(last_error());
    SECURITY_ATTRIBUTES security{sizeof security, descriptor.value, FALSE};
    Handle server(::CreateNamedPipeW(name.c_str(),
                                     PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_MESSAGE | PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                     1, pipe_buffer_bytes, 0, 0, &security));
    if (!server.valid()) return std::unexpected(last_error());
    Handle client(::CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!client.valid()) return std::unexpected(last_error());
    if (!::ConnectNamedPipe(server.get(), nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED)
      return std::unexpected(last_error());
    if (!::SetHandleInformation(client.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
      return std::unexpected(last_error());

    // The client end is the one handle the renderer inherits.
    AttributeList attributes;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.storage.resize(size);
    if (!::InitializeProcThreadAttributeList(attributes.get(), 1, 0, &size))
      return std::unexpected(last_error());
    attributes.initialised = true;
    HANDLE inherited = client.get();
    if (!::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     &inherited, sizeof inherited, nullptr, nullptr))
      return std::unexpected(last_error());

    std::wstring desktop_name =
        desktop == RendererDesktop::Winlogon ? L"winsta0\\winlogon" : L"winsta0\\default";
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.lpDesktop = desktop_name.data();
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = client.get();
    startup.StartupInfo.hStdOutput = client.get();
    startup.StartupInfo.hStdError = client.get();
    startup.lpAttributeList = attributes.get();

    // The token's own environment, none of this process's.
    Environment environment;
    if (!::CreateEnvironmentBlock(&environment.block, token->get(), FALSE))
      return std::unexpected(last_error());

    const std::wstring path = renderer_.wstring();
    PROCESS_INFORMATION info{};
    if (!::CreateProcessAsUserW(
            token->get(), path.c_str(), nullptr, nullptr, nullptr, TRUE,
            CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
            environment.block, nullptr, &startup.StartupInfo, &info))
      return std::unexpected(last_error());
    ::CloseHandle(info.hThread);
    Handle process(info.hProcess);

    const int input = ::_open_osfhandle(reinterpret_cast<intptr_t>(server.get()), _O_WRONLY);
    if (input < 0) {
      ::TerminateProcess(process.get(), 1);
      return std::unexpected(failure(std::errc::too_many_files_open));
    }
    (void)server.release();  // the descriptor owns it now
    return std::make_unique<PipedRenderer>(std::move(process), input);
  }

 private:
  std::filesystem::path renderer_;
};

}  // namespace

std::unique_ptr<RendererLauncher> process_launcher(std::filesystem::path renderer) {
  return std::make_unique<ProcessLauncher>(std::move(renderer));
}

std::expected<std::filesystem::path, std::error_code> renderer_beside_program() {
  auto self = base::process::running_program();
  if (!self) return std::unexpected(self.error());
  return self->replace_filename(L"quillmere-portal.exe");
}

}  // namespace quillmere::platform
