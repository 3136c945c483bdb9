// Tests of the Layout canvas's texts in both languages.

#include "quillmere/configurator_kit/arrangement_text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quillmere::configurator_kit {
namespace {

Screen make_screen(const char* id, const char* node, double x, double y, double w, double h) {
  Screen s;
  s.id = id;
  s.node_id = node;
  s.x = x;
  s.y = y;
  s.width = w;
  s.height = h;
  s.size_source = SizeSource::Reported;
  return s;
}

MemberStatus member(const char* node, const char* name, bool online) {
  MemberStatus m;
  m.node_id = node;
  m.display_name = name;
  m.online = online;
  m.accepts_input = true;
  return m;
}

// Desk (a1 named "Dell", a2 below it) beside Laptop (b1); Tower (c1 far away, c2 disconnected)
// is offline.
ArrangementLayout sample_layout() {
  Screen a1 = make_screen("a1", "a", 0, 0, 600, 340);
  a1.system = SystemDisplay{DesktopRect{0, 0, 2560, 1440}, {{"m1", "Dell"}}, true};
  Screen a2 = make_screen("a2", "a", 0, 340, 600, 340);
  Screen b1 = make_screen("b1", "b", 600, 0, 300, 200);
  Screen c1 = make_screen("c1", "c", 3000, 0, 500, 300);
  Screen c2 = make_screen("c2", "c", 3000, 400, 500, 300);
  ConfiguratorTopology t{4, SharedList<ConfiguratorScreen>(std::vector<ConfiguratorScreen>{
                                {a1, true}, {a2, true}, {b1, true}, {c1, true}, {c2, false}})};
  std::optional<SharedList<MemberStatus>> members(std::vector<MemberStatus>{
      member("a", "Desk", true), member("b", "Laptop", true), member("c", "Tower", false)});
  return ArrangementLayout(t, members, std::nullopt);
}

TEST(ArrangementText, ResolutionAndSizes) {
  const Loc loc("en-US");
  ArrangementText text(loc);
  Screen s = make_screen("s", "n", 0, 0, 508, 285.75);
  EXPECT_EQ(text.resolution(s), "1920\u00d71080");  // millimetres at 96 dpi
  s.system = SystemDisplay{DesktopRect{0, 0, 1366, 768}, {}, false};
  EXPECT_EQ(text.resolution(s), "1366\u00d7768");
  s.pixel_width = 2560;
  s.pixel_height = 1440;
  EXPECT_EQ(text.resolution(s), "2560\u00d71440");

  struct Case {
    double value;
    std::int64_t pixels;
  } cases[] = {{1920.5, 1920},
               {1921.5, 1922},
               {1920.4, 1920},
               {std::numeric_limits<double>::quiet_NaN(), 0},
               {1e300, std::numeric_limits<std::int64_t>::max()},
               {9223372036854775808.0, std::numeric_limits<std::int64_t>::max()}};
  for (const auto& c : cases) EXPECT_EQ(ArrangementText::pixels(c.value), c.pixels) << c.value;

  Screen d = make_screen("d", "n", 0, 0, 609.6, 342.9);  // a 27.5-inch 16:9 panel
  d.pixel_width = 2560;
  d.pixel_height = 1440;
  EXPECT_EQ(text.diagonal(d), "27.5\u2033");
  EXPECT_EQ(text.size_summary(d), "27.5\u2033 \u00b7 2560\u00d71440");
  d.size_source = SizeSource::Assumed;
  EXPECT_EQ(text.size_summary(d), "2560\u00d71440");
  const Loc ru("ru-RU");
  EXPECT_EQ(ArrangementText(ru).diagonal(d), "27,5\u2033");
}

TEST(ArrangementText, WordsBadgesAndFailuresInBothLanguages) {
  const Loc en("en-US");
  const Loc ru("ru-RU");
  const ArrangementText t_en(en);
  const ArrangementText t_ru(ru);
  EXPECT_EQ(t_en.screen(ScreenLabel{{}, 3}), "Display 3");
  EXPECT_EQ(t_ru.screen(ScreenLabel{{}, 3}), "Дисплей 3");
  EXPECT_EQ(t_en.screen(ScreenLabel{"Dell", 1}), "Dell");

  struct EdgeCase {
    domain::Edge edge;
    const char* en;
    const char* ru;
  } edges[] = {{domain::Edge::Right, "right", "справа"},
               {domain::Edge::Left, "left", "слева"},
               {domain::Edge::Bottom, "below", "снизу"},
               {domain::Edge::Top, "above", "сверху"},
               {static_cast<domain::Edge>(9), "above", "сверху"}};
  for (const auto& c : edges) {
    EXPECT_EQ(t_en.edge(c.edge), c.en);
    EXPECT_EQ(t_ru.edge(c.edge), c.ru);
  }

  EXPECT_EQ(t_en.badge(DeviceAvailability::Available), std::nullopt);
  EXPECT_EQ(t_en.badge(DeviceAvailability::Offline), "Offline");
  EXPECT_EQ(t_ru.badge(DeviceAvailability::InputUnavailable), "Ввод недоступен");
  ArrangedScreen gone{make_screen("x", "n", 0, 0, 1, 1), {}, DeviceAvailability::Offline, true};
  EXPECT_EQ(t_en.badge(gone), "Disconnected");
  EXPECT_EQ(t_en.excluded_reason(gone), "Disconnected \u2014 not used for moving between displays");
  gone.is_disconnected = false;
  EXPECT_EQ(t_en.excluded_reason(gone), "Offline \u2014 not used for moving between displays");
  gone.availability = DeviceAvailability::Available;
  EXPECT_EQ(t_en.excluded_reason(gone), std::nullopt);

  const IpcFailure lost{"not_connected", "pipe closed"};
  const IpcFailure odd{"weird", "The display is busy."};
  EXPECT_EQ(t_en.failure(lost, FailedAction::Arrange),
            "Couldn't save the arrangement. Not connected to the Quillmere service.");
  EXPECT_EQ(t_en.failure(odd, FailedAction::Forget),
            "Couldn't forget the display. The display is busy.");
  EXPECT_EQ(t_en.failure(IpcFailure{}, FailedAction::ResetSize),
            "Couldn't reset the size. Something went wrong.");
  EXPECT_EQ(t_ru.failure(odd, FailedAction::ResetSize),
            "Не удалось сбросить размер. The display is busy.");
}

TEST(ArrangementText, Inspector) {
  const Loc en("en-US");
  const ArrangementText text(en);
  const auto layout = sample_layout();
  const InspectorText hint{"", "Select a display or a device. Drag to rearrange.", ""};
  EXPECT_EQ(text.inspect(nullptr, ArrangementSelection{"a1", "a"}), hint);
  EXPECT_EQ(text.inspect(&layout, std::nullopt), hint);
  EXPECT_EQ(text.inspect(&layout, ArrangementSelection{"gone", "a"}), hint);  // not the Node
  EXPECT_EQ(text.inspect(&layout, ArrangementSelection{{}, "gone"}), hint);

  const auto a1 = text.inspect(&layout, ArrangementSelection{"a1", {}});
  EXPECT_EQ(a1.title, "Dell");
  EXPECT_EQ(a1.subtitle.rfind("Desk \u00b7 ", 0), 0u) << a1.subtitle;
  EXPECT_NE(a1.subtitle.find("2560\u00d71440"), std::string::npos);
  EXPECT_EQ(a1.detail, "Crosses to Display 1 \u00b7 Laptop (right), Display 2 \u00b7 Desk (below)");

  const auto c1 = text.inspect(&layout, ArrangementSelection{"c1", {}});
  EXPECT_EQ(c1.title, "Display 1");
  EXPECT_TRUE(c1.subtitle.ends_with(" \u00b7 Offline")) << c1.subtitle;
  EXPECT_EQ(c1.detail,
            "Offline \u2014 not used for moving between displays \u00b7 "
            "The displays of an offline device move together");
  const auto c2 = text.inspect(&layout, ArrangementSelection{"c2", {}});
  EXPECT_EQ(c2.detail.rfind("Disconnected \u2014 not used", 0), 0u);

  // A lone Screen with no reachable neighbour.
  Screen lone = make_screen("l1", "l", 0, 0, 500, 300);
  ConfiguratorTopology t{
      1, SharedList<ConfiguratorScreen>(std::vector<ConfiguratorScreen>{{lone, true}})};
  ArrangementLayout alone(t, std::nullopt, std::nullopt);
  EXPECT_EQ(text.inspect(&alone, ArrangementSelection{"l1", {}}).detail,
            "No crossings \u2014 the pointer can't leave this display");

  const auto desk = text.inspect(&layout, ArrangementSelection{{}, "a"});
  EXPECT_EQ(desk.title, "Desk");
  EXPECT_EQ(desk.subtitle, "");
  EXPECT_EQ(desk.detail.rfind("Displays: Dell (", 0), 0u) << desk.detail;
  EXPECT_NE(desk.detail.find(") \u00b7 Display 2 ("), std::string::npos);
  EXPECT_EQ(text.inspect(&layout, ArrangementSelection{{}, "c"}).subtitle, "Offline");

  const auto* s = layout.screen("a2");
  ASSERT_TRUE(s);
  EXPECT_EQ(text.screen_name(*s, *layout.device("a")), "Display 2 \u00b7 Desk");
}

}  // namespace
}  // namespace quillmere::configurator_kit
