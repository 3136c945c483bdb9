// Searching text ignoring case and accents on Windows, with the system's own search.

#include "text_match.hpp"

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

bool contains_ignoring_case_and_marks(std::string_view text, std::string_view search) {
  if (search.empty()) return true;
  const std::wstring haystack = wide(text);
  const std::wstring pattern = wide(search);
  if (pattern.empty()) return false;
  const int at =
      FindNLSStringEx(LOCALE_NAME_INVARIANT, FIND_FROMSTART | NORM_IGNORECASE | NORM_IGNORENONSPACE,
                      haystack.c_str(), static_cast<int>(haystack.size()), pattern.c_str(),
                      static_cast<int>(pattern.size()), nullptr, nullptr, nullptr, 0);
  return at >= 0;
}

}  // namespace quillmere::configurator_kit
