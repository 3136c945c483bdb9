#include <gtest/gtest.h>

#include <cstring>

#include "quillmere/platform/windows/displays.hpp"

namespace quillmere::platform::windows {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes edid(std::uint8_t h_cm, std::uint8_t v_cm, std::uint8_t version = 1, bool good_sum = true) {
  Bytes e(128, 0);
  const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(header, header + 8, e.begin());
  e[18] = version;
  e[21] = h_cm;
  e[22] = v_cm;
  unsigned sum = 0;
  for (std::size_t i = 0; i < 127; ++i) sum += e[i];
  e[127] = static_cast<std::uint8_t>((256 - sum % 256) % 256 + (good_sum ? 0 : 1));
  return e;
}

SimulatedDisplay display(std::uint32_t target, std::int32_t x, std::int32_t y,
                         std::u16string path = {}) {
  SimulatedDisplay d;
  d.target_id = target;
  d.source_id = target;
  d.x = x;
  d.y = y;
  d.device_path = path.empty() ? u"\\\\?\\DISPLAY#MON" + std::u16string(1, u'0' + target) : path;
  d.friendly_name = u"Monitor";
  return d;
}

std::int32_t mode_x(const ModeRecord& m) {
  std::int32_t v;
  std::memcpy(&v, m.data() + 28, 4);
  return v;
}

TEST(WindowsDisplays, ReadsScreensWithTheirIdentitiesAndSizes) {
  SimulatedDisplayConfigApi api({display(1, 0, 0, u"\\\\?\\DISPLAY#DEL40F6#5&ABC")});
  auto screens = ccd::read_arrangement(api, "node-a");
  ASSERT_TRUE(screens) << screens.error();
  ASSERT_EQ(screens->size(), 1U);
  const domain::Screen& s = (*screens)[0];
  const std::string member = "ccd:\\\\?\\display#del40f6#5&abc";
  EXPECT_EQ(s.id, "6:node-a:" + member);
  EXPECT_EQ(s.node_id, "node-a");
  ASSERT_TRUE(s.system);
  EXPECT_TRUE(s.system->primary);
  EXPECT_EQ(s.system->members, (std::vector<domain::DisplayMember>{{member, "Monitor"}}));
  EXPECT_EQ(s.system->bounds, (domain::DesktopRect{0, 0, 1920, 1080}));
  EXPECT_EQ(s.size_source, domain::SizeSource::Assumed);
  EXPECT_DOUBLE_EQ(s.width, 1920 * 0.26458333333333334);
  EXPECT_EQ(s.pixel_width, 1920U);

  // Sizes from the EDID, the rotation rule, and the refused ones.
  struct Case {
    const char* name;
    std::optional<Bytes> edid;
    std::uint32_t rotation;
    std::optional<domain::SizeMm> reported;
  };
  const Case cases[] = {
      {"60 x 34 cm", edid(60, 34), 1, domain::SizeMm{600, 340}},
      {"rotated by 90 degrees", edid(60, 34), 2, domain::SizeMm{340, 600}},
      {"rotated by 270 degrees", edid(60, 34), 4, domain::SizeMm{340, 600}},
      {"an aspect ratio in place of the size", edid(16, 9), 1, std::nullopt},
      {"another aspect ratio", edid(10, 16), 1, std::nullopt},
      {"bad checksum", edid(60, 34, 1, false), 1, std::nullopt},
      {"version 2", edid(60, 34, 2), 1, std::nullopt},
      {"too short",
       [] {
         auto e = edid(60, 34);
         e.resize(127);
         return e;
       }(),
       1, std::nullopt},
      {"a 3-inch diagonal", edid(6, 4), 1, std::nullopt},
      {"no EDID", std::nullopt, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedDisplay d = display(1, 0, 0);
    d.edid = c.edid;
    d.rotation = c.rotation;
    SimulatedDisplayConfigApi one({d});
    auto read = ccd::read_arrangement(one, "n");
    ASSERT_TRUE(read) << read.error();
    const domain::Screen& screen = read->front();
    EXPECT_EQ(screen.reported_size, c.reported);
    EXPECT_EQ(screen.size_source,
              c.reported ? domain::SizeSource::Reported : domain::SizeSource::Assumed);
    if (c.reported) {
      EXPECT_EQ(screen.width, c.reported->width);
    }
  }
}

TEST(WindowsDisplays, MergesClonesSortsAndNamesMembers) {
  SimulatedDisplay a = display(1, 0, 0, u"\\\\?\\DISPLAY#Z");
  SimulatedDisplay b = display(2, 0, 0, u"\\\\?\\DISPLAY#B");
  SimulatedDisplay c = display(3, 0, 0, u"\\\\?\\DISPLAY#A");
  b.source_id = 1;  // a clone showing the first source mode
  SimulatedDisplay side = display(4, 1920, 0);
  side.device_path.clear();
  side.friendly_name.clear();
  side.adapter = {2, 0};
  side.adapter_path = u"\\\\?\\PCI#VEN_10DE";
  SimulatedDisplay left = display(5, -1280, 0, u"\\\\?\\DISPLAY#L");
  left.width = 1280;
  SimulatedDisplayConfigApi api({a, b, c, side, left});
  auto displays = ccd::read_displays(api, *ccd::query_active_display_config(api), "n");
  ASSERT_TRUE(displays) << displays.error();
  ASSERT_EQ(displays->size(), 3U);
  const domain::Screen& clone = (*displays)[0].screen;
  std::vector<std::string> ids;
  for (const auto& m : clone.system->members) ids.push_back(m.id);
  // The path returned first keeps its place; the later members go in id order.
  EXPECT_EQ(ids, (std::vector<std::string>{"ccd:\\\\?\\display#z", "ccd:\\\\?\\display#a",
                                           "ccd:\\\\?\\display#b"}));
  EXPECT_EQ(clone.id, "1:n:ccd:\\\\?\\display#a");
  EXPECT_EQ((*displays)[0].sources.size(), 3U);  // each clone had its own source mode
  // The others by Screen id, byte-wise.
  EXPECT_EQ((*displays)[1].screen.id, "1:n:ccd:\\\\?\\display#l");
  EXPECT_EQ((*displays)[2].screen.id, "1:n:ccd:\\\\?\\pci#ven_10de:4");
  EXPECT_EQ((*displays)[2].screen.system->members[0].name, "Display 4");
}

TEST(WindowsDisplays, RefusesConfigurationsItCannotTrust) {
  struct Case {
    const char* name;
    std::function<void(SimulatedDisplayConfigApi&)> arrange;
    std::string text;
  };
  auto one_pixel_overlap = [](SimulatedDisplayConfigApi& api) { api.add(display(2, 1919, 0)); };
  auto base = [](SimulatedDisplayConfigApi& api) { api.add(display(1, 0, 0)); };
  const Case cases[] = {
      {"touching displays are fine", [&](auto& api) { base(api), api.add(display(2, 1920, 0)); },
       ""},
      {"a one-pixel overlap", [&](auto& api) { base(api), one_pixel_overlap(api); },
       "Windows returned overlapping display sources"},
      {"no display at the origin", [](auto& api) { api.add(display(1, 10, 0)); },
       "Windows did not return a primary display"},
      {"no active path", [](auto&) {}, "Windows did not return a primary display"},
      {"a target listed twice",
       [&](auto& api) {
         base(api);
         SimulatedDisplay again = display(1, 1920, 0);
         api.add(again);
       },
       "Windows returned an incomplete display arrangement"},
      {"an unavailable target",
       [](auto& api) {
         SimulatedDisplay d = display(1, 0, 0);
         d.available = false;
         api.add(d);
       },
       "Windows returned an incomplete display arrangement"},
      {"two paths with one member id",
       [&](auto& api) {
         base(api);
         SimulatedDisplay twin = display(2, 1920, 0, u"\\\\?\\DISPLAY#MON1");
         api.add(twin);
       },
       "Windows returned ambiguous display identities"},
      {"an empty source",
       [](auto& api) {
         SimulatedDisplay d = display(1, 0, 0);
         d.width = 0;
         api.add(d);
       },
       "Windows returned an empty display source"},
      {"a source mode of another source",
       [](auto& api) {
         api.add(display(1, 0, 0));
         std::uint32_t other = 9;
         std::memcpy(api.modes()[0].data() + 4, &other, 4);
       },
       "Windows did not return a source mode for an active display"},
      {"a mode index past the modes",
       [](auto& api) {
         api.add(display(1, 0, 0));
         std::uint32_t index = 5u << 16;
         std::memcpy(api.paths()[0].data() + 12, &index, 4);
       },
       "Windows did not return a source mode for an active display"},
      {"the target name is refused",
       [&](auto& api) {
         base(api);
         api.target_name_result = -5;
       },
       "Read Windows display identity: Win32 error -5"},
      {"no device path and no adapter path",
       [](auto& api) {
         SimulatedDisplay d = display(1, 0, 0);
         d.device_path.clear();
         d.adapter_path.clear();
         api.add(d);
       },
       "Windows did not identify an active display connection"},
      {"the configuration keeps changing",
       [&](auto& api) {
         base(api);
         api.query_results = {122, 122, 122, 122};
       },
       "Read Windows display configuration: WIN32_ERROR(122)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedDisplayConfigApi api;
    c.arrange(api);
    auto read = ccd::read_arrangement(api, "n");
    if (c.text.empty()) {
      EXPECT_TRUE(read) << read.error();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.text);
    }
  }

  // Three changes during the query are waited out; the fourth ends it.
  SimulatedDisplayConfigApi busy({display(1, 0, 0)});
  busy.query_results = {122, 122, 122};
  EXPECT_TRUE(ccd::read_arrangement(busy, "n"));
  EXPECT_EQ(busy.query_calls(), 4);
}

TEST(WindowsDisplays, MovesADisplayThroughValidateThenApply) {
  SimulatedDisplay p = display(1, 0, 0);
  SimulatedDisplay n = display(2, 1920, 0);
  SimulatedDisplayConfigApi api({p, n});
  auto screens = *ccd::read_arrangement(api, "n");
  const std::string primary = screens[0].id, other = screens[1].id;

  // The primary display stays at the origin: placing it right of N moves N left of it.
  ASSERT_TRUE(apply_display_arrangement(api, "n", {primary, other, domain::Edge::Right, 0}));
  ASSERT_EQ(api.set_calls().size(), 2U);
  EXPECT_EQ(api.set_calls()[0].flags, 0x8060U | 0x20000U);
  EXPECT_EQ(api.set_calls()[1].flags, 0x82A0U | 0x20000U);
  EXPECT_EQ(mode_x(api.set_calls()[1].modes[0]), 0);
  EXPECT_EQ(mode_x(api.set_calls()[1].modes[1]), -1920);
  // Everything else goes back as queried.
  EXPECT_EQ(api.set_calls()[1].paths, api.paths());
  auto after = *ccd::read_arrangement(api, "n");
  EXPECT_EQ(after[1].system->bounds.x, -1920);

  // A third display right of N, for a move that would land on the primary's origin.
  const SimulatedDisplay m = display(3, 3840, 0);
  const std::string third =
      ccd::read_arrangement(*std::make_unique<SimulatedDisplayConfigApi>(std::vector{p, n, m}), "n")
          ->at(2)
          .id;
  struct Case {
    const char* name;
    DisplayPlacement placement;
    std::optional<std::int32_t> x;  // where N's source mode lands
    std::string text;
  };
  const Case cases[] = {
      {"below, at offset 0.5", {other, primary, domain::Edge::Bottom, 0.5}, 1, ""},
      {"below, at offset -0.5", {other, primary, domain::Edge::Bottom, -0.5}, -1, ""},
      {"left", {other, primary, domain::Edge::Left, 0}, -1920, ""},
      {"onto the primary's origin",
       {third, other, domain::Edge::Left, 0},
       std::nullopt,
       "The requested origin overlaps the primary display"},
      {"its own neighbour",
       {other, other, domain::Edge::Left, 0},
       std::nullopt,
       "The neighboring display is no longer active"},
      {"an unknown display",
       {"gone", primary, domain::Edge::Left, 0},
       std::nullopt,
       "The display is no longer active"},
      {"an origin past 32 bits",
       {other, primary, domain::Edge::Bottom, 3e9},
       std::nullopt,
       "Display origin is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedDisplayConfigApi fresh({p, n, m});
    auto applied = apply_display_arrangement(fresh, "n", c.placement);
    if (c.x) {
      ASSERT_TRUE(applied) << applied.error();
      ASSERT_EQ(fresh.set_calls().size(), 2U);
      EXPECT_EQ(mode_x(fresh.set_calls()[1].modes[1]), *c.x);
    } else {
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error(), c.text);
      EXPECT_TRUE(fresh.set_calls().empty());
    }
  }

  // Validation refused: nothing is applied.
  SimulatedDisplayConfigApi refusing({p, n});
  refusing.set_results = {31};
  auto refused = apply_display_arrangement(refusing, "n", {other, primary, domain::Edge::Left, 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Validate Windows display configuration: Win32 error 31");
  EXPECT_EQ(refusing.set_calls().size(), 1U);

  // A system that refuses the refresh-rate flag is asked without it, and applied without it.
  SimulatedDisplayConfigApi older({p, n});
  older.refuses_refresh_rate_flag = true;
  ASSERT_TRUE(apply_display_arrangement(older, "n", {other, primary, domain::Edge::Left, 0}));
  EXPECT_EQ(older.set_calls()[0].flags, 0x8060U);
  EXPECT_EQ(older.set_calls()[1].flags, 0x82A0U);

  // A system without virtual modes refuses that flag as well: it is asked for the active paths
  // alone, its plain mode indices are read, and the records go back without the flag.
  SimulatedDisplay plain_p = p, plain_n = n;
  plain_p.virtual_mode = plain_n.virtual_mode = false;
  SimulatedDisplayConfigApi oldest({plain_p, plain_n});
  oldest.refuses_virtual_mode_flag = true;
  auto plain_screens = ccd::read_arrangement(oldest, "n");
  ASSERT_TRUE(plain_screens) << plain_screens.error();
  ASSERT_EQ(plain_screens->size(), 2U);
  EXPECT_EQ((*plain_screens)[1].system->bounds.x, 1920);
  ASSERT_TRUE(apply_display_arrangement(oldest, "n", {other, primary, domain::Edge::Left, 0}));
  ASSERT_EQ(oldest.set_calls().size(), 2U);
  EXPECT_EQ(oldest.set_calls()[0].flags, 0x60U);
  EXPECT_EQ(oldest.set_calls()[1].flags, 0x2A0U);
  EXPECT_EQ(mode_x(oldest.set_calls()[1].modes[1]), -1920);
}

}  // namespace
}  // namespace quillmere::platform::windows
