// The Win32 display-configuration calls, and the monitor's EDID through SetupAPI and the
// device's registry key.

// The desktop header brings asio, which must see winsock2.h before windows.h does.
#include "quillmere/platform/windows/displays.hpp"
// clang-format off
#include <windows.h>
#include <setupapi.h>
#include <initguid.h>
#include <devguid.h>
// clang-format on

#include <cstring>

namespace quillmere::platform::windows {
namespace {

static_assert(sizeof(DISPLAYCONFIG_PATH_INFO) == std::tuple_size_v<PathRecord>);
static_assert(sizeof(DISPLAYCONFIG_MODE_INFO) == std::tuple_size_v<ModeRecord>);

LUID to_luid(Luid l) {
  LUID out;
  out.LowPart = l.low;
  out.HighPart = l.high;
  return out;
}

class Win32DisplayConfigApi final : public DisplayConfigApi {
 public:
  std::int32_t buffer_sizes(std::uint32_t flags, std::uint32_t& paths,
                            std::uint32_t& modes) override {
    UINT32 p = 0, m = 0;
    const LONG status = ::GetDisplayConfigBufferSizes(flags, &p, &m);
    paths = p;
    modes = m;
    return status;
  }
  std::int32_t query(std::uint32_t flags, std::span<PathRecord> paths, std::uint32_t& path_count,
                     std::span<ModeRecord> modes, std::uint32_t& mode_count) override {
    std::vector<DISPLAYCONFIG_PATH_INFO> p(paths.size());
    std::vector<DISPLAYCONFIG_MODE_INFO> m(modes.size());
    UINT32 pc = path_count, mc = mode_count;
    const LONG status = ::QueryDisplayConfig(flags, &pc, p.data(), &mc, m.data(), nullptr);
    if (status == ERROR_SUCCESS) {
      for (std::size_t i = 0; i < std::min<std::size_t>(pc, p.size()); ++i)
        std::memcpy(paths[i].data(), &p[i], sizeof p[i]);
      for (std::size_t i = 0; i < std::min<std::size_t>(mc, m.size()); ++i)
        std::memcpy(modes[i].data(), &m[i], sizeof m[i]);
      path_count = pc;
      mode_count = mc;
    }
    return status;
  }
  std::int32_t target_name(Luid adapter, std::uint32_t target_id, TargetName& out) override {
    DISPLAYCONFIG_TARGET_DEVICE_NAME name{};
    name.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
    name.header.size = sizeof name;
    name.header.adapterId = to_luid(adapter);
    name.header.id = target_id;
    const LONG status = ::DisplayConfigGetDeviceInfo(&name.header);
    if (status == ERROR_SUCCESS) {
      std::memcpy(out.friendly_name.data(), name.monitorFriendlyDeviceName,
                  sizeof name.monitorFriendlyDeviceName);
      std::memcpy(out.device_path.data(), name.monitorDevicePath, sizeof name.monitorDevicePath);
    }
    return status;
  }
  std::int32_t adapter_path(Luid adapter, std::array<char16_t, 128>& out) override {
    DISPLAYCONFIG_ADAPTER_NAME name{};
    name.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_ADAPTER_NAME;
    name.header.size = sizeof name;
    name.header.adapterId = to_luid(adapter);
    const LONG status = ::DisplayConfigGetDeviceInfo(&name.header);
    if (status == ERROR_SUCCESS)
      std::memcpy(out.data(), name.adapterDevicePath, sizeof name.adapterDevicePath);
    return status;
  }
  std::int32_t set_config(std::span<const PathRecord> paths, std::span<const ModeRecord> modes,
                          std::uint32_t flags) override {
    std::vector<DISPLAYCONFIG_PATH_INFO> p(paths.size());
    std::vector<DISPLAYCONFIG_MODE_INFO> m(modes.size());
    for (std::size_t i = 0; i < p.size(); ++i) std::memcpy(&p[i], paths[i].data(), sizeof p[i]);
    for (std::size_t i = 0; i < m.size(); ++i) std::memcpy(&m[i], modes[i].data(), sizeof m[i]);
    return ::SetDisplayConfig(static_cast<UINT32>(p.size()), p.data(),
                              static_cast<UINT32>(m.size()), m.data(), flags);
  }
  std::optional<Edid> monitor_edid(std::u16string_view device_path) override {
    const std::wstring path(device_path.begin(), device_path.end());
    HDEVINFO list = ::SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (list == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<Edid> out;
    SP_DEVICE_INTERFACE_DATA interface_data{};
    interface_data.cbSize = sizeof interface_data;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    if (::SetupDiOpenDeviceInterfaceW(list, path.c_str(), 0, &interface_data) &&
        !::SetupDiGetDeviceInterfaceDetailW(list, &interface_data, nullptr, 0, nullptr, &info) &&
        ::GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
      HKEY key =
          ::SetupDiOpenDevRegKey(list, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
      if (key != INVALID_HANDLE_VALUE) {
        DWORD size = 0;
        if (::RegGetValueW(key, nullptr, L"EDID", RRF_RT_REG_BINARY, nullptr, nullptr, &size) ==
                ERROR_SUCCESS &&
            size >= 128 && size <= 32768) {
          Edid edid{size, std::vector<std::uint8_t>(size)};
          DWORD read = size;
          if (::RegGetValueW(key, nullptr, L"EDID", RRF_RT_REG_BINARY, nullptr, edid.bytes.data(),
                             &read) == ERROR_SUCCESS) {
            edid.bytes.resize(std::min<DWORD>(read, size));
            out = std::move(edid);
          }
        }
        ::RegCloseKey(key);
      }
    }
    ::SetupDiDestroyDeviceInfoList(list);
    return out;
  }
};

}  // namespace

std::unique_ptr<DisplayConfigApi> make_display_config_api() {
  return std::make_unique<Win32DisplayConfigApi>();
}

}  // namespace quillmere::platform::windows
