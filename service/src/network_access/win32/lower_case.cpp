#include "network_access/lower_case.hpp"

#include <windows.h>

#include <cstdint>

#include "quillmere/base/win32/system.hpp"

namespace quillmere::service::firewall {
namespace {

// u_strToLower of the ICU that Windows ships as icu.dll (Windows 10 1903 and later).
using ToLower = std::int32_t(__cdecl*)(wchar_t* dest, std::int32_t capacity, const wchar_t* src,
                                       std::int32_t length, const char* locale, int* status);

ToLower system_icu_lower() {
  static const ToLower found = [] {
    HMODULE icu = ::LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (icu == nullptr) return ToLower{};
    return reinterpret_cast<ToLower>(
        reinterpret_cast<void*>(::GetProcAddress(icu, "u_strToLower")));
  }();
  return found;
}

}  // namespace

// Full lower-casing in the root locale through the system's ICU; where the system has none, its
// own linguistic lower-casing in the invariant locale (one code point to one).
std::string unicode_lower_case(std::string_view text) {
  const std::wstring wide = base::win32::wide(text);
  if (wide.empty()) return {};
  const auto length = static_cast<std::int32_t>(wide.size());
  if (ToLower to_lower = system_icu_lower()) {
    int status = 0;
    const std::int32_t size = to_lower(nullptr, 0, wide.data(), length, "", &status);
    std::wstring lower(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    status = 0;
    to_lower(lower.data(), size, wide.data(), length, "", &status);
    if (status <= 0) return base::win32::utf8(lower);
  }
  const DWORD flags = LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING;
  const int size = ::LCMapStringEx(LOCALE_NAME_INVARIANT, flags, wide.data(), length, nullptr, 0,
                                   nullptr, nullptr, 0);
  if (size <= 0) return base::win32::utf8(wide);
  std::wstring lower(static_cast<std::size_t>(size), L'\0');
  ::LCMapStringEx(LOCALE_NAME_INVARIANT, flags, wide.data(), length, lower.data(), size, nullptr,
                  nullptr, 0);
  return base::win32::utf8(lower);
}

}  // namespace quillmere::service::firewall
