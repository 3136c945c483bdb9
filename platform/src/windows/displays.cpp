// The Windows display configuration read into Screens and edited to move one display against
// another. The records are read at their fixed offsets and written back unchanged but for the
// moved source positions.

#include "quillmere/platform/windows/displays.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "quillmere/base/utf8.hpp"
#include "windows/text.hpp"

namespace quillmere::platform::windows {
namespace {

constexpr std::int32_t error_insufficient_buffer = 122;
constexpr std::int32_t error_invalid_parameter = 87;
constexpr int query_attempts = 4;
constexpr std::uint32_t path_support_virtual_mode = 0x8;
constexpr std::uint32_t mode_type_source = 1;
constexpr std::uint32_t rotate90 = 2;
constexpr std::uint32_t rotate270 = 4;
constexpr std::uint32_t sdc_validate = 0x8060;
constexpr std::uint32_t sdc_apply = 0x82A0;
constexpr std::uint32_t sdc_refresh_aware = 0x20000;
constexpr std::uint32_t sdc_virtual_mode_aware = 0x8000;
constexpr std::uint32_t qdc_virtual_mode_aware = 0x10;

template <std::size_t N>
std::uint32_t u32(const std::array<std::uint8_t, N>& r, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, r.data() + at, 4);
  return v;  // the records are little-endian, as every Windows machine is
}
template <std::size_t N>
std::int32_t i32(const std::array<std::uint8_t, N>& r, std::size_t at) {
  return static_cast<std::int32_t>(u32(r, at));
}
template <std::size_t N>
Luid luid(const std::array<std::uint8_t, N>& r, std::size_t at) {
  return {u32(r, at), i32(r, at + 4)};
}
void set_i32(ModeRecord& r, std::size_t at, std::int32_t v) { std::memcpy(r.data() + at, &v, 4); }

// The fields of a path the reader uses.
struct Path {
  Luid source_adapter;
  std::uint32_t source_id;
  std::uint32_t mode_index;
  Luid target_adapter;
  std::uint32_t target_id;
  std::uint32_t rotation;
  bool target_available;
  std::uint32_t flags;
  explicit Path(const PathRecord& r)
      : source_adapter(luid(r, 0)),
        source_id(u32(r, 8)),
        mode_index(u32(r, 12)),
        target_adapter(luid(r, 20)),
        target_id(u32(r, 28)),
        rotation(u32(r, 40)),
        target_available(u32(r, 60) != 0),
        flags(u32(r, 68)) {}
};

// A source mode's fields at their offsets.
struct SourceMode {
  static constexpr std::size_t type = 0, id = 4, adapter = 8, width = 16, height = 20, x = 28,
                               y = 32;
};

template <std::size_t N>
std::string text_of(const std::array<char16_t, N>& units) {
  const auto end = std::find(units.begin(), units.end(), u'\0');
  return base::utf8::from_utf16(
      std::u16string_view(units.data(), static_cast<std::size_t>(end - units.begin())));
}

bool overlaps(const domain::DesktopRect& a, const domain::DesktopRect& b) {
  return a.x < b.x + b.width && a.y < b.y + b.height && b.x < a.x + a.width && b.y < a.y + a.height;
}

bool same_bounds(const domain::DesktopRect& a, const domain::DesktopRect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The nearest integer, halves away from zero, within the 32-bit range.
std::optional<std::int32_t> origin(double v) {
  const double r = std::round(v);
  if (!std::isfinite(r) || r < -2147483648.0 || r > 2147483647.0) return std::nullopt;
  return static_cast<std::int32_t>(r);
}

std::string win32_error(std::int32_t code) { return fmt::format("WIN32_ERROR({})", code); }

}  // namespace

namespace ccd {

std::expected<DisplayConfig, std::int32_t> query_display_config(DisplayConfigApi& api,
                                                                std::uint32_t flags,
                                                                bool refresh_rate_aware) {
  std::int32_t status = 0;
  for (int attempt = 0; attempt < query_attempts; ++attempt) {
    std::uint32_t path_count = 0, mode_count = 0;
    if (status = api.buffer_sizes(flags, path_count, mode_count); status != 0)
      return std::unexpected(status);
    DisplayConfig config;
    config.refresh_rate_aware = refresh_rate_aware;
    config.virtual_mode_aware = (flags & qdc_virtual_mode_aware) != 0;
    config.paths.assign(path_count, PathRecord{});
    config.modes.assign(mode_count, ModeRecord{});
    std::uint32_t paths_filled = path_count, modes_filled = mode_count;
    status = api.query(flags, config.paths, paths_filled, config.modes, modes_filled);
    if (status == error_insufficient_buffer) continue;  // the configuration changed meanwhile
    if (status != 0) return std::unexpected(status);
    config.paths.resize(std::min(paths_filled, path_count));
    config.modes.resize(std::min(modes_filled, mode_count));
    return config;
  }
  return std::unexpected(status);
}

Outcome<DisplayConfig> query_active_display_config(DisplayConfigApi& api) {
  auto config = query_display_config(api, qdc_refresh_aware, true);
  if (!config && config.error() == error_invalid_parameter)
    config = query_display_config(api, qdc_plain, false);
  // A system without virtual modes (Windows before 10, Wine 8) refuses that flag too; its paths
  // carry plain mode indices, which the reading below understands from the path flags.
  if (!config && config.error() == error_invalid_parameter)
    config = query_display_config(api, qdc_active_paths, false);
  if (!config)
    return std::unexpected(
        fmt::format("Read Windows display configuration: {}", win32_error(config.error())));
  return std::move(*config);
}

std::optional<domain::SizeMm> edid_screen_size(std::span<const std::uint8_t> edid) {
  static constexpr std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  if (edid.size() < 128 || !std::equal(header, header + 8, edid.begin()) || edid[18] != 1)
    return std::nullopt;
  unsigned sum = 0;
  for (std::size_t i = 0; i < 128; ++i) sum += edid[i];
  if (sum % 256 != 0) return std::nullopt;
  const int h = edid[21], v = edid[22];
  // These pairs are aspect ratios that some monitors put where the size belongs.
  if ((h == 16 && v == 9) || (h == 16 && v == 10) || (h == 9 && v == 16) || (h == 10 && v == 16))
    return std::nullopt;
  return domain::SizeMm::plausible(h * 10.0, v * 10.0);
}

std::optional<domain::SizeMm> read_edid_size(DisplayConfigApi& api,
                                             const std::array<char16_t, 128>& device_path) {
  const auto end = std::find(device_path.begin(), device_path.end(), u'\0');
  if (end == device_path.begin() || end == device_path.end()) return std::nullopt;
  auto edid = api.monitor_edid(
      std::u16string_view(device_path.data(), static_cast<std::size_t>(end - device_path.begin())));
  if (!edid || edid->reported_size < 128 || edid->reported_size > 32768) return std::nullopt;
  const std::size_t usable = std::min<std::size_t>(edid->bytes.size(), edid->reported_size);
  return edid_screen_size(std::span(edid->bytes).first(usable));
}

namespace {

std::unexpected<std::string> failure(const char* text) {
  return std::unexpected(std::string(text));
}

// The display connection's member: its id from the monitor's device path, or from the adapter's
// path and the target's id when the monitor has none, and the name the user knows it by.
Outcome<domain::DisplayMember> read_member(DisplayConfigApi& api, const Path& path,
                                           const TargetName& name) {
  const std::string device_path = text_of(name.device_path);
  std::string member_id;
  if (!device_path.empty()) {
    member_id = fmt::format("ccd:{}", device_path);
  } else {
    std::array<char16_t, 128> adapter{};
    const std::int32_t status = api.adapter_path(path.target_adapter, adapter);
    const std::string adapter_text = status == 0 ? text_of(adapter) : std::string();
    if (adapter_text.empty())
      return failure("Windows did not identify an active display connection");
    member_id = fmt::format("ccd:{}:{}", adapter_text, path.target_id);
  }
  member_id = ascii_lower(std::move(member_id));
  std::string friendly = text_of(name.friendly_name);
  if (friendly.empty()) friendly = fmt::format("Display {}", path.target_id);
  return domain::DisplayMember{member_id, std::move(friendly)};
}

// The path's source mode: its index among the modes, its size in pixels and its desktop place.
struct Source {
  std::size_t index = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  domain::DesktopRect bounds;
};

Outcome<Source> read_source(const DisplayConfig& config, const Path& path) {
  const std::size_t index =
      (path.flags & path_support_virtual_mode) != 0 ? path.mode_index >> 16 : path.mode_index;
  if (index >= config.modes.size() ||
      u32(config.modes[index], SourceMode::type) != mode_type_source ||
      u32(config.modes[index], SourceMode::id) != path.source_id ||
      luid(config.modes[index], SourceMode::adapter) != path.source_adapter)
    return failure("Windows did not return a source mode for an active display");
  const ModeRecord& mode = config.modes[index];
  const std::uint32_t width = u32(mode, SourceMode::width), height = u32(mode, SourceMode::height);
  if (width == 0 || height == 0) return failure("Windows returned an empty display source");
  const domain::DesktopRect bounds{static_cast<double>(i32(mode, SourceMode::x)),
                                   static_cast<double>(i32(mode, SourceMode::y)),
                                   static_cast<double>(width), static_cast<double>(height)};
  return Source{index, width, height, bounds};
}

// A Screen of the source's place and pixels, sized as the monitor reports (turned with the
// path) or else as assumed from its pixels.
domain::Screen new_screen(DisplayConfigApi& api, std::string_view node_id, const Path& path,
                          const TargetName& name, const Source& source,
                          domain::DisplayMember member) {
  const domain::DesktopRect& bounds = source.bounds;
  domain::Screen screen = domain::Screen::new_assumed(node_id, bounds.x, bounds.y);
  screen.pixel_width = source.width;
  screen.pixel_height = source.height;
  std::optional<domain::SizeMm> reported = read_edid_size(api, name.device_path);
  if (reported && (path.rotation == rotate90 || path.rotation == rotate270))
    std::swap(reported->width, reported->height);
  screen.reported_size = reported;
  if (reported) {
    screen.width = reported->width;
    screen.height = reported->height;
    screen.size_source = domain::SizeSource::Reported;
  } else {
    screen.width = source.width * domain::mm_per_reference_pixel;
    screen.height = source.height * domain::mm_per_reference_pixel;
    screen.size_source = domain::SizeSource::Assumed;
  }
  screen.system =
      domain::SystemDisplay{bounds, {std::move(member)}, bounds.x == 0 && bounds.y == 0};
  return screen;
}

// Each display's members in order after the first, each Screen named after its smallest member,
// and the primary display first.
void name_and_order(std::vector<CcdDisplay>& displays, std::string_view node_id) {
  for (CcdDisplay& d : displays) {
    auto& members = d.screen.system->members;
    std::stable_sort(
        members.begin() + 1, members.end(),
        [](const domain::DisplayMember& a, const domain::DisplayMember& b) { return a.id < b.id; });
    // Named after its smallest member: the same whichever clone Windows lists first, so the
    // Screen keeps its id from one read to the next.
    const auto smallest = std::min_element(
        members.begin(), members.end(),
        [](const domain::DisplayMember& a, const domain::DisplayMember& b) { return a.id < b.id; });
    d.screen.id = domain::DisplayMember::identity_text(node_id, smallest->id);
  }
  auto primary = [](const CcdDisplay& d) { return d.screen.system && d.screen.system->primary; };
  std::stable_sort(displays.begin(), displays.end(), [&](const CcdDisplay& a, const CcdDisplay& b) {
    if (primary(a) != primary(b)) return primary(a);
    return a.screen.id < b.screen.id;
  });
}

}  // namespace

Outcome<std::vector<CcdDisplay>> read_displays(DisplayConfigApi& api, const DisplayConfig& config,
                                               std::string_view node_id) {
  std::set<std::pair<Luid, std::uint32_t>> seen_targets;
  std::set<std::string> seen_members;
  std::vector<CcdDisplay> displays;
  for (const PathRecord& record : config.paths) {
    const Path path(record);
    if (!path.target_available || !seen_targets.emplace(path.target_adapter, path.target_id).second)
      return failure("Windows returned an incomplete display arrangement");

    TargetName name;
    if (const std::int32_t status = api.target_name(path.target_adapter, path.target_id, name);
        status != 0)
      return std::unexpected(fmt::format("Read Windows display identity: Win32 error {}", status));
    auto member = read_member(api, path, name);
    if (!member) return std::unexpected(std::move(member.error()));
    if (!seen_members.insert(member->id).second)
      return failure("Windows returned ambiguous display identities");

    const auto source = read_source(config, path);
    if (!source) return std::unexpected(source.error());
    const domain::DesktopRect& bounds = source->bounds;
    auto clone = std::find_if(displays.begin(), displays.end(), [&](const CcdDisplay& d) {
      return same_bounds(d.screen.system->bounds, bounds);
    });
    if (clone != displays.end()) {
      if (std::find(clone->sources.begin(), clone->sources.end(), source->index) ==
          clone->sources.end())
        clone->sources.push_back(source->index);
      clone->screen.system->members.push_back(std::move(*member));
      continue;
    }
    if (std::any_of(displays.begin(), displays.end(),
                    [&](const CcdDisplay& d) { return overlaps(d.screen.system->bounds, bounds); }))
      return failure("Windows returned overlapping display sources");
    displays.push_back(CcdDisplay{new_screen(api, node_id, path, name, *source, std::move(*member)),
                                  {source->index}});
  }

  if (std::none_of(displays.begin(), displays.end(),
                   [](const CcdDisplay& d) { return d.screen.system->primary; }))
    return failure("Windows did not return a primary display");
  name_and_order(displays, node_id);
  return displays;
}

std::uint32_t set_config_flags(const DisplayConfig& config, bool apply) {
  std::uint32_t flags = apply ? sdc_apply : sdc_validate;
  if (config.refresh_rate_aware) flags |= sdc_refresh_aware;
  if (!config.virtual_mode_aware) flags &= ~sdc_virtual_mode_aware;
  return flags;
}

Outcome<std::vector<domain::Screen>> read_arrangement(DisplayConfigApi& api,
                                                      std::string_view node_id) {
  auto config = query_active_display_config(api);
  if (!config) return std::unexpected(config.error());
  auto displays = read_displays(api, *config, node_id);
  if (!displays) return std::unexpected(displays.error());
  std::vector<domain::Screen> screens;
  for (auto& d : *displays) screens.push_back(std::move(d.screen));
  return screens;
}

}  // namespace ccd

Outcome<> apply_display_arrangement(DisplayConfigApi& api, std::string_view node_id,
                                    const DisplayPlacement& placement) {
  auto config = ccd::query_active_display_config(api);
  if (!config) return std::unexpected(config.error());
  auto displays = ccd::read_displays(api, *config, node_id);
  if (!displays) return std::unexpected(displays.error());
  const auto d = std::find_if(displays->begin(), displays->end(),
                              [&](const CcdDisplay& c) { return c.screen.id == placement.screen; });
  if (d == displays->end()) return std::unexpected(std::string("The display is no longer active"));
  const auto n = std::find_if(displays->begin(), displays->end(), [&](const CcdDisplay& c) {
    return c.screen.id == placement.neighbour && c.screen.id != placement.screen;
  });
  if (n == displays->end())
    return std::unexpected(std::string("The neighboring display is no longer active"));

  const domain::DesktopRect& db = d->screen.system->bounds;
  const domain::DesktopRect& nb = n->screen.system->bounds;
  double x = 0, y = 0;
  switch (placement.side) {
    case domain::Edge::Left:
      x = nb.x - db.width, y = nb.y + placement.offset;
      break;
    case domain::Edge::Right:
      x = nb.x + nb.width, y = nb.y + placement.offset;
      break;
    case domain::Edge::Top:
      x = nb.x + placement.offset, y = nb.y - db.height;
      break;
    case domain::Edge::Bottom:
      x = nb.x + placement.offset, y = nb.y + nb.height;
      break;
  }
  auto place = [&](const CcdDisplay& display, std::int32_t px, std::int32_t py) {
    for (std::size_t index : display.sources) {
      set_i32(config->modes[index], SourceMode::x, px);
      set_i32(config->modes[index], SourceMode::y, py);
    }
  };
  if (d->screen.system->primary) {
    // The primary display stays at the origin (Windows makes the display there the primary):
    // every other display moves the other way.
    for (const CcdDisplay& r : *displays) {
      if (&r == &*d) continue;
      const auto rx = origin(r.screen.system->bounds.x - x);
      const auto ry = origin(r.screen.system->bounds.y - y);
      if (!rx || !ry) return std::unexpected(std::string("Display origin is out of range"));
      place(r, *rx, *ry);
    }
  } else {
    const auto px = origin(x), py = origin(y);
    if (!px || !py) return std::unexpected(std::string("Display origin is out of range"));
    if (*px == 0 && *py == 0)
      return std::unexpected(std::string("The requested origin overlaps the primary display"));
    place(*d, *px, *py);
  }

  const std::pair<const char*, std::uint32_t> steps[] = {
      {"Validate", ccd::set_config_flags(*config, false)},
      {"Apply", ccd::set_config_flags(*config, true)}};
  for (const auto& [step, flags] : steps) {
    if (const std::int32_t status = api.set_config(config->paths, config->modes, flags);
        status != 0)
      return std::unexpected(
          fmt::format("{} Windows display configuration: Win32 error {}", step, status));
  }
  return {};
}

Outcome<std::vector<domain::Screen>> WindowsDisplays::read(std::string_view node_id) {
  return ccd::read_arrangement(*api_, node_id);
}

Outcome<> WindowsDisplays::apply(std::string_view node_id, const DisplayPlacement& placement) {
  return apply_display_arrangement(*api_, node_id, placement);
}

}  // namespace quillmere::platform::windows
