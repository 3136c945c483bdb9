// The Win32 registry calls behind the computer's description.

#include <windows.h>

#include "quillmere/platform/windows/computer.hpp"

namespace quillmere::platform::windows {
namespace {

class Win32RegistryApi final : public RegistryApi {
 public:
  std::int32_t open_local_machine(std::u16string_view path, std::uintptr_t& key) override {
    const std::wstring wide(path.begin(), path.end());
    HKEY opened = nullptr;
    const LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), 0, KEY_READ, &opened);
    key = reinterpret_cast<std::uintptr_t>(opened);
    return status;
  }
  std::int32_t query_value(std::uintptr_t key, std::u16string_view name, std::uint32_t& type,
                           std::uint32_t& size) override {
    const std::wstring wide(name.begin(), name.end());
    DWORD t = 0, s = 0;
    const LSTATUS status =
        ::RegQueryValueExW(reinterpret_cast<HKEY>(key), wide.c_str(), nullptr, &t, nullptr, &s);
    type = t;
    size = s;
    return status;
  }
  std::int32_t read_value(std::uintptr_t key, std::u16string_view name, std::span<char16_t> buffer,
                          std::uint32_t& size) override {
    const std::wstring wide(name.begin(), name.end());
    DWORD s = size;
    const LSTATUS status = ::RegQueryValueExW(reinterpret_cast<HKEY>(key), wide.c_str(), nullptr,
                                              nullptr, reinterpret_cast<BYTE*>(buffer.data()), &s);
    size = s;
    return status;
  }
  void close_key(std::uintptr_t key) override { ::RegCloseKey(reinterpret_cast<HKEY>(key)); }
};

}  // namespace

std::unique_ptr<RegistryApi> make_registry_api() { return std::make_unique<Win32RegistryApi>(); }

}  // namespace quillmere::platform::windows
