#pragma once
// The Windows displays: the active display configuration read into this Node's Screens (with
// their real sizes from the monitors' EDID), one display moved against another, and the
// notifications of display changes. The configuration records are kept byte for byte as the
// system filled them, so an apply hands back exactly what was queried but the moved positions.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/platform/desktop.hpp"

namespace quillmere::platform::windows {

// DISPLAYCONFIG_PATH_INFO and DISPLAYCONFIG_MODE_INFO as raw records.
using PathRecord = std::array<std::uint8_t, 72>;
using ModeRecord = std::array<std::uint8_t, 64>;

struct Luid {
  std::uint32_t low = 0;
  std::int32_t high = 0;
  bool operator==(const Luid&) const = default;
  auto operator<=>(const Luid&) const = default;
};

// DISPLAYCONFIG_TARGET_DEVICE_NAME's two texts, as fixed arrays.
struct TargetName {
  std::array<char16_t, 64> friendly_name{};
  std::array<char16_t, 128> device_path{};
};

// The display-configuration calls, one primitive each; results are Win32 error codes.
class DisplayConfigApi {
 public:
  virtual ~DisplayConfigApi() = default;
  virtual std::int32_t buffer_sizes(std::uint32_t flags, std::uint32_t& paths,
                                    std::uint32_t& modes) = 0;
  // QueryDisplayConfig into the given arrays; the counts go in as their sizes and come back as
  // what the system filled.
  virtual std::int32_t query(std::uint32_t flags, std::span<PathRecord> paths,
                             std::uint32_t& path_count, std::span<ModeRecord> modes,
                             std::uint32_t& mode_count) = 0;
  virtual std::int32_t target_name(Luid adapter, std::uint32_t target_id, TargetName& out) = 0;
  virtual std::int32_t adapter_path(Luid adapter, std::array<char16_t, 128>& out) = 0;
  virtual std::int32_t set_config(std::span<const PathRecord> paths,
                                  std::span<const ModeRecord> modes, std::uint32_t flags) = 0;
  // The "EDID" registry value of the monitor device interface (its size as the registry reports
  // it first, then the bytes); none when a SetupAPI or registry step fails.
  struct Edid {
    std::uint32_t reported_size = 0;
    std::vector<std::uint8_t> bytes;
  };
  virtual std::optional<Edid> monitor_edid(std::u16string_view device_path) = 0;
};

// This build's display configuration: Win32 on Windows, a simulated one elsewhere.
std::unique_ptr<DisplayConfigApi> make_display_config_api();

// One configuration query's result, owned by the operation that made it.
struct DisplayConfig {
  std::vector<PathRecord> paths;
  std::vector<ModeRecord> modes;
  bool refresh_rate_aware = false;
  // False when the query ran without QDC_VIRTUAL_MODE_AWARE: the paths then hold plain mode
  // indices, and SetDisplayConfig must not be told the records are virtual-mode aware.
  bool virtual_mode_aware = false;
};

// One system display as read: its Screen (with `system`) and the source modes that show it.
struct CcdDisplay {
  domain::Screen screen;
  std::vector<std::size_t> sources;
};

namespace ccd {
inline constexpr std::uint32_t qdc_refresh_aware = 0x52;
inline constexpr std::uint32_t qdc_plain = 0x12;
// QDC_ONLY_ACTIVE_PATHS alone, for a system that refuses virtual-mode awareness as well.
inline constexpr std::uint32_t qdc_active_paths = 0x02;

[[nodiscard]] std::expected<DisplayConfig, std::int32_t> query_display_config(
    DisplayConfigApi& api, std::uint32_t flags, bool refresh_rate_aware);
[[nodiscard]] Outcome<DisplayConfig> query_active_display_config(DisplayConfigApi& api);
[[nodiscard]] Outcome<std::vector<CcdDisplay>> read_displays(DisplayConfigApi& api,
                                                             const DisplayConfig& config,
                                                             std::string_view node_id);
[[nodiscard]] Outcome<std::vector<domain::Screen>> read_arrangement(DisplayConfigApi& api,
                                                                    std::string_view node_id);
std::optional<domain::SizeMm> read_edid_size(DisplayConfigApi& api,
                                             const std::array<char16_t, 128>& device_path);
std::optional<domain::SizeMm> edid_screen_size(std::span<const std::uint8_t> edid);
// The SetDisplayConfig flags that hand a queried configuration back, to validate it or to apply
// and save it, in the form the query ran in (virtual-mode and refresh-rate awareness).
std::uint32_t set_config_flags(const DisplayConfig& config, bool apply);
}  // namespace ccd

[[nodiscard]] Outcome<> apply_display_arrangement(DisplayConfigApi& api, std::string_view node_id,
                                                  const DisplayPlacement& placement);

// The Displays of a Windows desktop: every operation queries the system afresh.
class WindowsDisplays final : public Displays {
 public:
  explicit WindowsDisplays(std::shared_ptr<DisplayConfigApi> api) : api_(std::move(api)) {}
  std::string describe() const override { return "WindowsDisplays"; }
  [[nodiscard]] Outcome<std::vector<domain::Screen>> read(std::string_view node_id) override;
  [[nodiscard]] Outcome<std::optional<DisplayChanges>> watch() override;
  [[nodiscard]] Outcome<> apply(std::string_view node_id,
                                const DisplayPlacement& placement) override;

 private:
  std::shared_ptr<DisplayConfigApi> api_;
};

// A display configuration as a test or this system describes it: each display one active path
// with its own source mode.
struct SimulatedDisplay {
  Luid adapter{1, 0};
  std::uint32_t target_id = 0;
  std::uint32_t source_id = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t rotation = 1;  // DISPLAYCONFIG_ROTATION_IDENTITY
  bool available = true;
  bool virtual_mode = true;  // the path holds its source mode index in the upper 16 bits
  std::u16string device_path;
  std::u16string friendly_name;
  std::u16string adapter_path = u"\\\\?\\PCI#VEN_1234";
  std::optional<std::vector<std::uint8_t>> edid;
};

class SimulatedDisplayConfigApi : public DisplayConfigApi {
 public:
  explicit SimulatedDisplayConfigApi(std::vector<SimulatedDisplay> displays = {});
  void add(const SimulatedDisplay& display);
  // Scripted results, used up one per call before the normal behaviour.
  std::deque<std::int32_t> query_results;
  std::deque<std::int32_t> set_results;
  bool refuses_refresh_rate_flag = false;  // answers 87 to QDC_VIRTUAL_REFRESH_RATE_AWARE
  bool refuses_virtual_mode_flag = false;  // answers 87 to QDC_VIRTUAL_MODE_AWARE
  std::int32_t target_name_result = 0;
  std::int32_t adapter_name_result = 0;

  struct SetCall {
    std::uint32_t flags;
    std::vector<PathRecord> paths;
    std::vector<ModeRecord> modes;
  };
  const std::vector<SetCall>& set_calls() const { return set_calls_; }
  int query_calls() const { return query_calls_; }
  std::vector<PathRecord>& paths() { return paths_; }
  std::vector<ModeRecord>& modes() { return modes_; }

  std::int32_t buffer_sizes(std::uint32_t flags, std::uint32_t& paths,
                            std::uint32_t& modes) override;
  std::int32_t query(std::uint32_t flags, std::span<PathRecord> paths, std::uint32_t& path_count,
                     std::span<ModeRecord> modes, std::uint32_t& mode_count) override;
  std::int32_t target_name(Luid adapter, std::uint32_t target_id, TargetName& out) override;
  std::int32_t adapter_path(Luid adapter, std::array<char16_t, 128>& out) override;
  std::int32_t set_config(std::span<const PathRecord> paths, std::span<const ModeRecord> modes,
                          std::uint32_t flags) override;
  std::optional<Edid> monitor_edid(std::u16string_view device_path) override;

 private:
  std::vector<SimulatedDisplay> displays_;
  std::vector<PathRecord> paths_;
  std::vector<ModeRecord> modes_;
  std::vector<SetCall> set_calls_;
  int query_calls_ = 0;
};

}  // namespace quillmere::platform::windows
