// Name ordering on Windows: the system's locale-aware comparison ignoring case.

#include "name_order.hpp"

#include <windows.h>

#include <algorithm>
#include <numeric>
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

std::vector<std::size_t> order_ignoring_case(std::span<const std::string_view> names) {
  // Each name is widened once, not again in every comparison.
  std::vector<std::wstring> wides;
  wides.reserve(names.size());
  for (const std::string_view name : names) wides.push_back(wide(name));
  std::vector<std::size_t> order(names.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const std::wstring& wa = wides[a];
    const std::wstring& wb = wides[b];
    return CompareStringEx(LOCALE_NAME_USER_DEFAULT, NORM_IGNORECASE, wa.c_str(),
                           static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()),
                           nullptr, nullptr, 0) == CSTR_LESS_THAN;
  });
  return order;
}

}  // namespace quillmere::configurator_kit
