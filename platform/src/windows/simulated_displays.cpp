// The simulated display configuration: displays described by tests (or by this system) turned
// into the records the system would fill, scripted results, and every SetDisplayConfig call
// recorded; an applied configuration becomes the one the next query sees.

#include <algorithm>
#include <cstring>

#include "quillmere/platform/windows/displays.hpp"

namespace quillmere::platform::windows {
namespace {

constexpr std::int32_t error_insufficient_buffer = 122;
constexpr std::int32_t error_invalid_parameter = 87;
constexpr std::int32_t error_not_found = 1168;
constexpr std::uint32_t qdc_virtual_refresh_rate_aware = 0x40;
constexpr std::uint32_t qdc_virtual_mode_aware = 0x10;
constexpr std::uint32_t sdc_apply = 0x80;

template <std::size_t N>
void put32(std::array<std::uint8_t, N>& r, std::size_t at, std::uint32_t v) {
  std::memcpy(r.data() + at, &v, 4);
}

template <std::size_t N>
void copy_text(std::array<char16_t, N>& out, std::u16string_view text) {
  out.fill(u'\0');
  std::copy_n(text.begin(), std::min(text.size(), N), out.begin());
}

}  // namespace

SimulatedDisplayConfigApi::SimulatedDisplayConfigApi(std::vector<SimulatedDisplay> displays) {
  for (const auto& d : displays) add(d);
}

void SimulatedDisplayConfigApi::add(const SimulatedDisplay& d) {
  const std::uint32_t mode_index = static_cast<std::uint32_t>(modes_.size());
  ModeRecord mode{};
  put32(mode, 0, 1);  // source mode
  put32(mode, 4, d.source_id);
  put32(mode, 8, d.adapter.low);
  put32(mode, 12, static_cast<std::uint32_t>(d.adapter.high));
  put32(mode, 16, d.width);
  put32(mode, 20, d.height);
  put32(mode, 24, 5);  // 32 bits per pixel
  put32(mode, 28, static_cast<std::uint32_t>(d.x));
  put32(mode, 32, static_cast<std::uint32_t>(d.y));
  modes_.push_back(mode);

  PathRecord path{};
  put32(path, 0, d.adapter.low);
  put32(path, 4, static_cast<std::uint32_t>(d.adapter.high));
  put32(path, 8, d.source_id);
  put32(path, 12, d.virtual_mode ? (mode_index << 16) | 0xFFFF : mode_index);
  put32(path, 20, d.adapter.low);
  put32(path, 24, static_cast<std::uint32_t>(d.adapter.high));
  put32(path, 28, d.target_id);
  put32(path, 32, 0xFFFFFFFF);
  put32(path, 40, d.rotation);
  put32(path, 60, d.available ? 1 : 0);
  put32(path, 64, 1);
  put32(path, 68, d.virtual_mode ? 0x9 : 0x1);  // active, and virtual-mode support
  paths_.push_back(path);
  displays_.push_back(d);
}

std::int32_t SimulatedDisplayConfigApi::buffer_sizes(std::uint32_t flags, std::uint32_t& paths,
                                                     std::uint32_t& modes) {
  if ((refuses_refresh_rate_flag && (flags & qdc_virtual_refresh_rate_aware) != 0) ||
      (refuses_virtual_mode_flag && (flags & qdc_virtual_mode_aware) != 0))
    return error_invalid_parameter;
  paths = static_cast<std::uint32_t>(paths_.size());
  modes = static_cast<std::uint32_t>(modes_.size());
  return 0;
}

std::int32_t SimulatedDisplayConfigApi::query(std::uint32_t flags, std::span<PathRecord> paths,
                                              std::uint32_t& path_count,
                                              std::span<ModeRecord> modes,
                                              std::uint32_t& mode_count) {
  ++query_calls_;
  if (!query_results.empty()) {
    const std::int32_t scripted = query_results.front();
    query_results.pop_front();
    if (scripted != 0) return scripted;
  }
  if ((refuses_refresh_rate_flag && (flags & qdc_virtual_refresh_rate_aware) != 0) ||
      (refuses_virtual_mode_flag && (flags & qdc_virtual_mode_aware) != 0))
    return error_invalid_parameter;
  if (paths.size() < paths_.size() || modes.size() < modes_.size())
    return error_insufficient_buffer;
  std::copy(paths_.begin(), paths_.end(), paths.begin());
  std::copy(modes_.begin(), modes_.end(), modes.begin());
  path_count = static_cast<std::uint32_t>(paths_.size());
  mode_count = static_cast<std::uint32_t>(modes_.size());
  return 0;
}

std::int32_t SimulatedDisplayConfigApi::target_name(Luid adapter, std::uint32_t target_id,
                                                    TargetName& out) {
  if (target_name_result != 0) return target_name_result;
  for (const auto& d : displays_) {
    if (d.adapter == adapter && d.target_id == target_id) {
      copy_text(out.friendly_name, d.friendly_name);
      copy_text(out.device_path, d.device_path);
      return 0;
    }
  }
  return error_not_found;
}

std::int32_t SimulatedDisplayConfigApi::adapter_path(Luid adapter, std::array<char16_t, 128>& out) {
  if (adapter_name_result != 0) return adapter_name_result;
  for (const auto& d : displays_) {
    if (d.adapter == adapter) {
      copy_text(out, d.adapter_path);
      return 0;
    }
  }
  return error_not_found;
}

std::int32_t SimulatedDisplayConfigApi::set_config(std::span<const PathRecord> paths,
                                                   std::span<const ModeRecord> modes,
                                                   std::uint32_t flags) {
  set_calls_.push_back({flags, {paths.begin(), paths.end()}, {modes.begin(), modes.end()}});
  if (!set_results.empty()) {
    const std::int32_t scripted = set_results.front();
    set_results.pop_front();
    if (scripted != 0) return scripted;
  }
  if ((flags & sdc_apply) != 0) {
    paths_.assign(paths.begin(), paths.end());
    modes_.assign(modes.begin(), modes.end());
  }
  return 0;
}

std::optional<DisplayConfigApi::Edid> SimulatedDisplayConfigApi::monitor_edid(
    std::u16string_view device_path) {
  for (const auto& d : displays_) {
    if (d.device_path == device_path && d.edid)
      return Edid{static_cast<std::uint32_t>(d.edid->size()), *d.edid};
  }
  return std::nullopt;
}

}  // namespace quillmere::platform::windows
