#include "quillmere/domain/json_forms.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "quillmere/domain/testing/fixtures.hpp"

namespace quillmere::domain {
namespace {

using testing::make_screen;

TEST(DomainJson, ScreenPrettyFormWithAbsentValuesAndAnEmptyMemberList) {
  Screen s = make_screen("desk-screen", "desk", 40, 40, 600, 400);
  s.system = SystemDisplay{{0, 0, 1920, 1080}, {}, false};
  s.pixel_width = 1920;
  const std::string expected = R"({
  "id": "desk-screen",
  "node_id": "desk",
  "x": 40.0,
  "y": 40.0,
  "width": 600.0,
  "height": 400.0,
  "reported_size": null,
  "manual_size": null,
  "size_source": "Assumed",
  "pixel_width": 1920,
  "pixel_height": null,
  "scale_factor": null,
  "system": {
    "bounds": {
      "x": 0.0,
      "y": 0.0,
      "width": 1920.0,
      "height": 1080.0
    },
    "members": [],
    "primary": false
  }
})";
  EXPECT_EQ(base::json::write_pretty_json(s), expected);
}

TEST(DomainJson, CompactForms) {
  Screen s = make_screen("a", "n", std::numeric_limits<double>::quiet_NaN(), 0.1, 600, 340);
  s.scale_factor = std::numeric_limits<double>::infinity();
  s.manual_size = SizeMm{628.5, 353.5};
  s.size_source = SizeSource::Manual;
  s.system = SystemDisplay{{-1920, 0, 1920, 1080}, {{"mon1", "Left \"A\""}}, true};
  const Topology t{18446744073709551615ULL, {s}};
  EXPECT_EQ(
      base::json::write_compact_json(t),
      R"({"revision":18446744073709551615,"screens":[{"id":"a","node_id":"n","x":null,"y":0.1,"width":600.0,)"
      R"("height":340.0,"reported_size":null,"manual_size":{"width":628.5,"height":353.5},"size_source":"Manual",)"
      R"("pixel_width":null,"pixel_height":null,"scale_factor":null,"system":{"bounds":{"x":-1920.0,"y":0.0,)"
      R"("width":1920.0,"height":1080.0},"members":[{"id":"mon1","name":"Left \"A\""}],"primary":true}}]})");
  EXPECT_EQ(base::json::write_compact_json(Chord{9, 2}), R"({"key":9,"modifiers":2})");
  EXPECT_EQ(base::json::write_compact_json(
                std::vector<Edge>{Edge::Right, Edge::Left, Edge::Bottom, Edge::Top}),
            R"(["Right","Left","Bottom","Top"])");
  EXPECT_EQ(base::json::write_compact_json(Point{-0.0, 1e-6}), R"({"x":-0.0,"y":1e-6})");

  PortalSettings settings;
  settings.palette = "Mine";
  settings.enabled_palettes = {"Mine"};
  settings.user_palettes.push_back({"Mine", {{"primary", {255, 128, 0}}}});
  EXPECT_EQ(
      base::json::write_compact_json(settings),
      R"({"style":{},"palette":"Mine","random_palettes":false,"enabled_palettes":["Mine"],"palette_edits":{},)"
      R"("user_palettes":[{"name":"Mine","colors":{"primary":[255,128,0]}}]})");
  EXPECT_EQ(base::json::write_compact_json(
                PortalChoice{PortalChoiceMode::random_favourite, "spiral", {"b", "a"}}),
            R"({"mode":"random_favourite","portal":"spiral","favourites":["a","b"]})");

  Window w;
  w.fade_in = 46;
  w.curves.fade_out = Curve::EaseOut;
  EXPECT_EQ(
      base::json::write_compact_json(w),
      R"({"depth":0.0,"span":0.0,"approach_fade_in":0.0,"approach_fade_out":0.0,"fade_in":46.0,"hold":0.0,)"
      R"("fade_out":0.0,"cancel":0.0,"recede_fade_in":0.0,"recede_fade":0.0,"curves":{"approach_fade_in":"Linear",)"
      R"("approach_fade_out":"Linear","fade_in":"Linear","hold":"Linear","fade_out":"EaseOut","cancel":"Linear",)"
      R"("recede_fade_in":"Linear","recede_fade":"Linear"}})");
  EXPECT_EQ(base::json::write_compact_json(Motion{1, 2, 3, 4, 0.5, std::nullopt}),
            R"({"anchor":1.0,"offset":2.0,"distance":3.0,"speed":4.0,"angle":0.5,"eta":null})");
}

}  // namespace
}  // namespace quillmere::domain
