#include "config/host_name.hpp"

#include <windows.h>

#include <vector>

namespace quillmere::service::config::system {

std::optional<std::string> host_name() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return std::nullopt;
  std::vector<wchar_t> wide(size);
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, wide.data(), &size)) return std::nullopt;
  // A name that is not valid UTF-16 has no UTF-8 form: none, as for an unreadable one.
  const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                                        static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::nullopt;
  std::string name(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(size),
                      name.data(), bytes, nullptr, nullptr);
  return name;
}

}  // namespace quillmere::service::config::system
