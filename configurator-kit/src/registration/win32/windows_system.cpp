// The registration's Win32 calls: the service control manager for the service "Quillmere", the
// machine data folder created with its security descriptor and inspected through its access
// lists, quillmere-core.exe run without a window for the firewall-rule removal, the current
// user's registry for the URL scheme and the all-users Start-menu shortcut written through the
// shell link object on a thread of its own in a single-threaded apartment.

// clang-format off
#include "quillmere/base/win32/system.hpp"  // windows.h first
// clang-format on
#include <aclapi.h>
#include <knownfolders.h>
#include <objbase.h>
#include <objidl.h>
#include <propidl.h>
#include <propsys.h>
#include <sddl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <cwctype>
#include <thread>

#include "quillmere/base/app_identity.hpp"
#include "quillmere/configurator_kit/pipe.hpp"
#include "quillmere/configurator_kit/registration_system.hpp"

namespace quillmere::configurator_kit {
namespace {

namespace fs = std::filesystem;
using base::win32::error_text;
using base::win32::utf8;
using base::win32::wide;
using namespace std::chrono_literals;

constexpr DWORD write_rights = 0x500D0156;
const std::wstring service_name = L"Quillmere";
const std::wstring scheme_key = L"Software\\Classes\\quillmere";

// The shell properties of the shortcut: AppUserModel ID (5) and ToastActivatorCLSID (26).
constexpr GUID app_user_model_format = {
    0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}};
constexpr PROPERTYKEY app_user_model_id_key = {app_user_model_format, 5};
constexpr PROPERTYKEY toast_activator_key = {app_user_model_format, 26};
constexpr GUID toast_activator = {
    0xD4C25A4A, 0x6323, 0x4D45, {0x8C, 0xC2, 0x64, 0xB6, 0x81, 0xDD, 0xC7, 0x71}};

// "Could not {operation}: {the system's text}. ({the error number})"
SystemFailure failure(std::string_view operation, DWORD error) {
  return SystemFailure{"Could not " + std::string(operation) + ": " + error_text(error) + ". (" +
                       std::to_string(error) + ")"};
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string sid_text(PSID sid) {
  if (sid == nullptr) return {};
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return {};
  std::string out = upper(utf8(text));
  ::LocalFree(text);
  return out;
}

fs::path known_folder(REFKNOWNFOLDERID id) {
  wchar_t* found = nullptr;
  fs::path out;
  if (::SHGetKnownFolderPath(id, 0, nullptr, &found) == S_OK) out = std::wstring(found);
  ::CoTaskMemFree(found);
  return out;
}

struct ServiceHandle {
  SC_HANDLE h = nullptr;
  ~ServiceHandle() {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
};

struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h != nullptr) ::RegCloseKey(h);
  }
};

// Runs the action on a new thread in a single-threaded apartment and waits for it.
HRESULT on_sta_thread(const std::function<HRESULT()>& action) {
  HRESULT result = S_OK;
  std::thread thread([&] {
    result = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(result)) return;
    result = action();
    ::CoUninitialize();
  });
  thread.join();
  return result;
}

HRESULT save_link(const fs::path& path, const fs::path& target) {
  IShellLinkW* link = nullptr;
  HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&link));
  if (FAILED(hr)) return hr;
  hr = link->SetPath(target.wstring().c_str());
  IPropertyStore* store = nullptr;
  if (SUCCEEDED(hr))
    hr = link->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store));
  if (SUCCEEDED(hr)) {
    const std::wstring id = wide(base::app_user_model_id);
    PROPVARIANT app{};
    app.vt = VT_LPWSTR;
    app.pwszVal = static_cast<wchar_t*>(::CoTaskMemAlloc((id.size() + 1) * sizeof(wchar_t)));
    PROPVARIANT activator{};
    activator.vt = VT_CLSID;
    activator.puuid = static_cast<CLSID*>(::CoTaskMemAlloc(sizeof(CLSID)));
    if (app.pwszVal == nullptr || activator.puuid == nullptr) {
      hr = E_OUTOFMEMORY;
    } else {
      std::copy(id.c_str(), id.c_str() + id.size() + 1, app.pwszVal);
      *activator.puuid = toast_activator;
      hr = store->SetValue(app_user_model_id_key, app);
      if (SUCCEEDED(hr)) hr = store->SetValue(toast_activator_key, activator);
      if (SUCCEEDED(hr)) hr = store->Commit();
    }
    ::CoTaskMemFree(app.pwszVal);
    ::CoTaskMemFree(activator.puuid);
    store->Release();
  }
  IPersistFile* file = nullptr;
  if (SUCCEEDED(hr)) hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
  if (SUCCEEDED(hr)) {
    hr = file->Save(path.wstring().c_str(), TRUE);
    file->Release();
  }
  link->Release();
  return hr;
}

// Reads a pipe to its end on a thread of its own.
class Drain {
 public:
  explicit Drain(HANDLE pipe)
      : pipe_(pipe), thread_([this] {
          char buffer[4096];
          DWORD got = 0;
          while (::ReadFile(pipe_.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
            text_.append(buffer, got);
        }) {}
  std::string finish() {
    thread_.join();
    return std::move(text_);
  }
  ~Drain() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  base::win32::Handle pipe_;
  std::string text_;
  std::thread thread_;
};

class SystemRegistrationSystem final : public IRegistrationSystem {
 public:
  SystemRegistrationSystem(fs::path install_folder, std::optional<fs::path> machine_data)
      : install_folder_(std::move(install_folder)),
        machine_data_(machine_data ? *machine_data
                                   : known_folder(FOLDERID_ProgramData) / "Quillmere") {}

  ServiceState query_service() override {
    ServiceHandle manager{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (manager.h == nullptr) return ServiceState::Unknown;
    ServiceHandle service{::OpenServiceW(manager.h, service_name.c_str(), SERVICE_QUERY_STATUS)};
    if (service.h == nullptr)
      return ::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? ServiceState::NotInstalled
                                                              : ServiceState::Unknown;
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(service.h, &status)) return ServiceState::Unknown;
    switch (status.dwCurrentState) {
      case SERVICE_STOPPED:
        return ServiceState::Stopped;
      case SERVICE_START_PENDING:
      case SERVICE_STOP_PENDING:
      case SERVICE_CONTINUE_PENDING:
      case SERVICE_PAUSE_PENDING:
      case SERVICE_PAUSED:
        return ServiceState::Pending;
      case SERVICE_RUNNING:
        return ServiceState::Running;
      default:
        return ServiceState::Unknown;
    }
  }

  SystemResult<> create_service(const ServiceDefinition& definition) override {
    if (definition.security_descriptor)
      return std::unexpected(
          SystemFailure{"A custom service security descriptor is not supported."});
    ::SetLastError(0);
    ServiceHandle manager{
        ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)};
    if (manager.h == nullptr)
      return std::unexpected(failure("open the service manager", ::GetLastError()));
    const std::wstring name = wide(definition.name);
    const std::wstring binary = wide(definition.binary_path);
    ::SetLastError(0);
    // No account: LocalSystem. Automatic start, whatever the definition says.
    ServiceHandle service{::CreateServiceW(manager.h, name.c_str(), name.c_str(),
                                           SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                           SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, binary.c_str(),
                                           nullptr, nullptr, nullptr, nullptr, nullptr)};
    if (service.h == nullptr)
      return std::unexpected(failure("create the Quillmere service", ::GetLastError()));
    return {};
  }

  SystemResult<> delete_service() override {
    return with_service(DELETE, "delete the Quillmere service",
                        [](SC_HANDLE s) { return ::DeleteService(s) != FALSE; });
  }
  SystemResult<> start_service() override {
    return with_service(SERVICE_START, "start the Quillmere service",
                        [](SC_HANDLE s) { return ::StartServiceW(s, 0, nullptr) != FALSE; });
  }
  SystemResult<> stop_service() override {
    return with_service(SERVICE_STOP, "stop the Quillmere service", [](SC_HANDLE s) {
      SERVICE_STATUS status{};
      if (::ControlService(s, SERVICE_CONTROL_STOP, &status)) return true;
      return ::GetLastError() == ERROR_SERVICE_NOT_ACTIVE;
    });
  }

  fs::path machine_data() override { return machine_data_; }

  bool machine_data_exists() override {
    return ::GetFileAttributesW(machine_data_.wstring().c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  SystemResult<> create_machine_data(std::string_view sddl) override {
    constexpr std::string_view prefix = "Could not create the Quillmere machine data folder: ";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(sddl).c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr))
      return std::unexpected(
          SystemFailure{std::string(prefix) + error_text(::GetLastError()) + "."});
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const BOOL made = ::CreateDirectoryW(machine_data_.wstring().c_str(), &attributes);
    const DWORD error = ::GetLastError();
    ::LocalFree(descriptor);
    if (!made) return std::unexpected(SystemFailure{std::string(prefix) + error_text(error) + "."});
    return {};
  }

  SystemResult<> delete_machine_data() override {
    if (!::RemoveDirectoryW(machine_data_.wstring().c_str()))
      return std::unexpected(
          SystemFailure{error_text(::GetLastError()) + ": " + machine_data_.string()});
    return {};
  }

  SystemResult<MachineDataInspection> inspect_machine_data() override {
    MachineDataInspection inspection;
    const DWORD attributes = ::GetFileAttributesW(machine_data_.wstring().c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
      return inspection;
    inspection.is_directory = true;
    DWORD error = 0;
    auto folder = protection(machine_data_, attributes, error);
    if (!folder)
      return std::unexpected(SystemFailure{
          "Could not read the Quillmere machine data permissions: " + error_text(error) + "."});
    inspection.items.push_back(std::move(*folder));
    WIN32_FIND_DATAW found{};
    HANDLE listing = ::FindFirstFileW((machine_data_ / "*").wstring().c_str(), &found);
    if (listing == INVALID_HANDLE_VALUE) return inspection;
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      if (auto item = protection(machine_data_ / name, found.dwFileAttributes, error))
        inspection.items.push_back(std::move(*item));
    } while (::FindNextFileW(listing, &found));
    ::FindClose(listing);
    return inspection;
  }

  std::string current_user_sid() override {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    base::win32::Handle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> buffer(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
      return {};
    return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  }

  SystemResult<> remove_firewall_rules() override {
    const fs::path program = install_folder_ / std::string(InstallLayout::core_file());
    if (!InstallLayout::is_real_file(program)) return {};
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!::CreatePipe(&out_read, &out_write, &inherit, 0) ||
        !::CreatePipe(&err_read, &err_write, &inherit, 0))
      return std::unexpected(SystemFailure{
          "Could not start quillmere-core.exe: " + error_text(::GetLastError()) + "."});
    base::win32::Handle out_child(out_write), err_child(err_write);
    ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    Drain out(out_read), err(err_read);
    base::win32::Handle input(::CreateFileW(L"NUL", GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                            OPEN_EXISTING, 0, nullptr));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = out_child.get();
    startup.hStdError = err_child.get();
    std::wstring command = L"\"" + program.wstring() + L"\" " + wide(remove_firewall_rules_switch);
    PROCESS_INFORMATION process{};
    const BOOL started =
        ::CreateProcessW(program.wstring().c_str(), command.data(), nullptr, nullptr, TRUE,
                         CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    const DWORD start_error = ::GetLastError();
    // The child holds its own ends now; the drains see the end once it exits.
    out_child.reset();
    err_child.reset();
    input.reset();
    if (!started) {
      out.finish();
      err.finish();
      return std::unexpected(
          SystemFailure{"Could not start quillmere-core.exe: " + error_text(start_error) + "."});
    }
    base::win32::Handle process_handle(process.hProcess), thread_handle(process.hThread);
    ToolRun run;
    const DWORD waited =
        ::WaitForSingleObject(process.hProcess, static_cast<DWORD>(firewall_removal_limit.count()));
    if (waited != WAIT_OBJECT_0) {
      ::TerminateProcess(process.hProcess, 1);
      ::WaitForSingleObject(process.hProcess, 5000);
    } else {
      DWORD code = 0;
      ::GetExitCodeProcess(process.hProcess, &code);
      run.finished = true;
      run.exit_code = static_cast<int>(code);
    }
    run.out = out.finish();
    run.err = err.finish();
    return firewall_removal_outcome(run);
  }

  bool node_answers() override { return node_answers_on(resolve_pipe_name(), 2s); }

  SystemResult<std::optional<std::string>> read_scheme() override {
    Key key;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, scheme_key.c_str(), 0, KEY_READ, &key.h) !=
        ERROR_SUCCESS)
      return std::optional<std::string>();
    Key command;
    if (::RegOpenKeyExW(key.h, L"shell\\open\\command", 0, KEY_READ, &command.h) != ERROR_SUCCESS)
      return std::optional<std::string>("");
    DWORD type = 0;
    DWORD size = 0;
    if (::RegQueryValueExW(command.h, nullptr, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_SZ)
      return std::optional<std::string>("");
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (::RegQueryValueExW(command.h, nullptr, nullptr, &type,
                           reinterpret_cast<BYTE*>(value.data()), &size) != ERROR_SUCCESS)
      return std::optional<std::string>("");
    value.resize(std::wcslen(value.c_str()));
    return std::optional<std::string>(utf8(value));
  }

  SystemResult<> write_scheme(std::string_view command) override {
    const auto failed = [](LSTATUS status) {
      return std::unexpected(SystemFailure{"Could not register the quillmere: URL scheme: " +
                                           error_text(static_cast<DWORD>(status)) + "."});
    };
    Key key;
    LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, scheme_key.c_str(), 0, nullptr, 0,
                                       KEY_WRITE, nullptr, &key.h, nullptr);
    if (status != ERROR_SUCCESS) return failed(status);
    if ((status = set_text(key.h, nullptr, L"URL:Quillmere")) != ERROR_SUCCESS)
      return failed(status);
    if ((status = set_text(key.h, L"URL Protocol", L"")) != ERROR_SUCCESS) return failed(status);
    Key open;
    status = ::RegCreateKeyExW(key.h, L"shell\\open\\command", 0, nullptr, 0, KEY_WRITE, nullptr,
                               &open.h, nullptr);
    if (status != ERROR_SUCCESS) return failed(status);
    if ((status = set_text(open.h, nullptr, wide(command))) != ERROR_SUCCESS) return failed(status);
    return {};
  }

  SystemResult<> delete_scheme() override {
    const LSTATUS status = ::RegDeleteTreeW(HKEY_CURRENT_USER, scheme_key.c_str());
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) return {};
    // The key may be gone while its subkeys were removed.
    Key key;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, scheme_key.c_str(), 0, KEY_READ, &key.h) !=
        ERROR_SUCCESS)
      return {};
    return std::unexpected(SystemFailure{"Could not remove the quillmere: URL scheme: " +
                                         error_text(static_cast<DWORD>(status)) + "."});
  }

  bool shortcut_exists() override {
    return ::GetFileAttributesW(shortcut_path().wstring().c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  SystemResult<> write_shortcut(const fs::path& target) override {
    const fs::path path = shortcut_path();
    const HRESULT hr = on_sta_thread([&] { return save_link(path, target); });
    if (FAILED(hr))
      return std::unexpected(SystemFailure{
          "Could not write the Start-menu shortcut: " + error_text(static_cast<DWORD>(hr)) + "."});
    return {};
  }

  SystemResult<> delete_shortcut() override {
    if (::DeleteFileW(shortcut_path().wstring().c_str())) return {};
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    return std::unexpected(SystemFailure{error_text(error) + ": " + shortcut_path().string()});
  }

  bool is_real_file(const fs::path& path) override { return InstallLayout::is_real_file(path); }
  void pause(std::chrono::milliseconds duration) override {
    ::Sleep(static_cast<DWORD>(duration.count()));
  }

 private:
  static LSTATUS set_text(HKEY key, const wchar_t* name, const std::wstring& value) {
    return ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }

  static fs::path shortcut_path() {
    return known_folder(FOLDERID_CommonPrograms) / "Quillmere.lnk";
  }

  template <class Action>
  SystemResult<> with_service(DWORD access, std::string_view operation, Action action) {
    ::SetLastError(0);
    ServiceHandle manager{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (manager.h == nullptr)
      return std::unexpected(failure("open the service manager", ::GetLastError()));
    ::SetLastError(0);
    ServiceHandle service{::OpenServiceW(manager.h, service_name.c_str(), access)};
    if (service.h == nullptr) return std::unexpected(failure(operation, ::GetLastError()));
    ::SetLastError(0);
    if (!action(service.h)) return std::unexpected(failure(operation, ::GetLastError()));
    return {};
  }

  // The owner and the write grants of one entry; none when it cannot be read.
  static std::optional<PathProtection> protection(const fs::path& path, DWORD attributes,
                                                  DWORD& error) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring name = path.wstring();
    error = ::GetNamedSecurityInfoW(
        name.data(), SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
        nullptr, &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) return std::nullopt;
    PathProtection item;
    item.path = path;
    item.is_reparse_point = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    item.owner_sid = sid_text(owner);
    if (dacl == nullptr) {
      // No access list: everyone may do anything.
      item.write_grant_sids.push_back("S-1-1-0");
    } else {
      for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) continue;
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if ((allowed->Mask & write_rights) == 0) continue;
        item.write_grant_sids.push_back(
            sid_text(reinterpret_cast<PSID>(const_cast<DWORD*>(&allowed->SidStart))));
      }
    }
    ::LocalFree(descriptor);
    return item;
  }

  fs::path install_folder_;
  fs::path machine_data_;
};

}  // namespace

std::unique_ptr<IRegistrationSystem> make_registration_system(
    const fs::path& install_folder, std::optional<fs::path> machine_data) {
  return std::make_unique<SystemRegistrationSystem>(install_folder, std::move(machine_data));
}

}  // namespace quillmere::configurator_kit
