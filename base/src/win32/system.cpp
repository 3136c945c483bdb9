#include "quillmere/base/win32/system.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace quillmere::base::win32 {

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0) {
    text = utf8({buffer, n});
  } else if ((code & 0x80000000) != 0) {
    // An HRESULT without a message of its own reads as its usual hexadecimal form.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    text = std::string("error ") + hex;
  } else {
    text = "error " + std::to_string(code);
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text;
}

namespace {

class Win32Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }
  std::string message(int code) const override { return error_text(static_cast<DWORD>(code)); }
};

}  // namespace

std::error_code error_code(DWORD code) {
  static const Win32Category category;
  return {static_cast<int>(code), category};
}

std::error_code last_error() { return error_code(::GetLastError()); }

bool running_under_wine() {
  static const bool wine = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

namespace {

// The process token's user record; its SID is `user_sid(buffer)`.
std::expected<std::vector<std::uint8_t>, DWORD> token_user() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
    return std::unexpected(::GetLastError());
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    return std::unexpected(::GetLastError());
  return buffer;
}

PSID user_sid(std::vector<std::uint8_t>& buffer) {
  return reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
}

// The current user's SID in its string form (S-1-5-21-...).
std::expected<std::wstring, DWORD> current_user_sid() {
  auto user = token_user();
  if (!user) return std::unexpected(user.error());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user_sid(*user), &text)) return std::unexpected(::GetLastError());
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

bool is_trusted(PSID sid, PSID user) {
  if (::EqualSid(sid, user)) return true;
  for (auto kind : {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinCreatorOwnerSid}) {
    if (::IsWellKnownSid(sid, kind)) return true;
  }
  return false;
}

}  // namespace

bool is_trusted_sid(PSID sid) {
  auto record = token_user();
  return record && is_trusted(sid, user_sid(*record));
}

std::expected<OwnerOnly, DWORD> OwnerOnly::make() {
  auto user = current_user_sid();
  if (!user) return std::unexpected(user.error());
  // Protected (P): nothing is inherited from the parent; OICI: files and folders created inside
  // get the same entries; FA: full access.
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + *user + L")(A;OICI;FA;;;SY)";
  OwnerOnly out;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &out.descriptor_, nullptr))
    return std::unexpected(::GetLastError());
  out.attributes_.nLength = sizeof out.attributes_;
  out.attributes_.lpSecurityDescriptor = out.descriptor_;
  out.attributes_.bInheritHandle = FALSE;
  return out;
}

OwnerOnly::~OwnerOnly() {
  if (descriptor_ != nullptr) ::LocalFree(descriptor_);
}

OwnerOnly::OwnerOnly(OwnerOnly&& other) noexcept
    : descriptor_(other.descriptor_), attributes_(other.attributes_) {
  other.descriptor_ = nullptr;
  attributes_.lpSecurityDescriptor = descriptor_;
}

std::expected<bool, DWORD> open_to_others(HANDLE object, bool write) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = ::GetSecurityInfo(object, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, &dacl, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return std::unexpected(rc);
  std::unique_ptr<void, decltype(&::LocalFree)> held(descriptor, &::LocalFree);
  if (dacl == nullptr) return true;

  auto record = token_user();
  if (!record) return std::unexpected(record.error());
  PSID user = user_sid(*record);

  const ACCESS_MASK reading = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
  const ACCESS_MASK changing = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_ADD_FILE |
                               FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                               WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  const ACCESS_MASK watched = write ? changing : reading;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) return std::unexpected(::GetLastError());
    const auto* header = static_cast<ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & watched) == 0) continue;
    if (!is_trusted(const_cast<DWORD*>(&allowed->SidStart), user)) return true;
  }
  return false;
}

}  // namespace quillmere::base::win32
