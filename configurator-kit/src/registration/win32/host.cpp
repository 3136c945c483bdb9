// The running process as the registration guard sees it: membership of the built-in
// Administrators in its effective token, the machine's Program Files folder, and install.lock
// opened for writing with no sharing.

// clang-format off
#include "quillmere/base/win32/system.hpp"  // windows.h first
// clang-format on
#include <knownfolders.h>
#include <shlobj.h>

#include "quillmere/base/child_process.hpp"
#include "quillmere/configurator_kit/node_registration.hpp"

namespace quillmere::configurator_kit {
namespace {

std::filesystem::path known_folder(REFKNOWNFOLDERID id) {
  wchar_t* found = nullptr;
  std::filesystem::path out;
  if (::SHGetKnownFolderPath(id, 0, nullptr, &found) == S_OK) out = std::wstring(found);
  ::CoTaskMemFree(found);
  return out;
}

}  // namespace

bool NodeRegistration::is_elevated() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                  0, 0, 0, 0, 0, &administrators))
    return false;
  BOOL member = FALSE;
  const BOOL checked = ::CheckTokenMembership(nullptr, administrators, &member);
  ::FreeSid(administrators);
  return checked && member;
}

RegistrationHost RegistrationHost::current() {
  RegistrationHost host;
  host.is_elevated = [] { return NodeRegistration::is_elevated(); };
  host.program_files = known_folder(FOLDERID_ProgramFiles);
  if (auto program = base::process::running_program()) host.program_path = *program;
  host.system = [](const std::filesystem::path& folder) {
    return make_registration_system(folder);
  };
  return host;
}

SystemResult<std::shared_ptr<void>> hold_install_lock(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / std::string(install_lock_file);
  HANDLE file = ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return std::unexpected(SystemFailure{base::win32::error_text(::GetLastError()) + "."});
  return std::shared_ptr<void>(file, [](void* h) { ::CloseHandle(static_cast<HANDLE>(h)); });
}

}  // namespace quillmere::configurator_kit
