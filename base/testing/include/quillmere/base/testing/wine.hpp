#pragma once
// Whether a Windows test program runs under Wine, which implements some calls without enforcing
// them (pipe access lists, the first-instance rule, elevation): the tests of those skip there.
// Windows-only (the win32/ test folders).

#include <windows.h>

namespace quillmere::base::testing {

inline bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace quillmere::base::testing
