// Name ordering on Windows: the system's locale-aware comparison ignoring case.

#include "name_order.hpp"

#include <windows.h>

#include <string>

namespace quillmere::configurator_kit {

namespace {

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

}  // namespace

bool before_ignoring_case(std::string_view a, std::string_view b) {
  const std::wstring wa = wide(a);
  const std::wstring wb = wide(b);
  const int order = CompareStringEx(LOCALE_NAME_USER_DEFAULT, NORM_IGNORECASE, wa.c_str(),
                                    static_cast<int>(wa.size()), wb.c_str(),
                                    static_cast<int>(wb.size()), nullptr, nullptr, 0);
  return order == CSTR_LESS_THAN;
}

}  // namespace quillmere::configurator_kit
