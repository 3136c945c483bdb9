#include "quillmere/renderer/layer_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "quillmere/renderer/layer_fixtures.hpp"

namespace quillmere::renderer {
namespace {

using testing::base_layer;

constexpr std::size_t slot(std::string_view shader_name) {
  for (std::size_t i = 0; i < package::hop_constants.size(); ++i) {
    if (package::hop_constants[i].shader_name == shader_name) return i;
  }
  return 99;
}

struct GeometryCase {
  const char* name;
  std::function<void(PortalLayer&)> change;
  double width, height, scale;
  PixelRect window, scissor;
  // u_center, u_halfSpan, u_depth, u_frameDepth; NaN where the case does not say
  double center, half_span, depth, frame_depth;
};

TEST(LayerGeometry, WorkedExamples) {
  constexpr double any = std::numeric_limits<double>::quiet_NaN();
  const GeometryCase cases[] = {
      {"left edge at scale 1",
       [](PortalLayer&) {},
       1920,
       1080,
       1,
       {0, 380, 310, 320},
       {0, 100, 50, 120},
       160,
       60,
       50,
       310},
      {"scale 1.5",
       [](PortalLayer&) {},
       1280,
       720,
       1.5,
       {0, 300, 465, 480},
       {0, 150, 75, 180},
       240,
       90,
       75,
       465},
      {"incoming motion widens across the edge",
       [](PortalLayer& l) {
         l.incoming = true;
         l.view.motion = domain::Motion{540, 0, 0, 1000, 0, std::nullopt};
       },
       1920,
       1080,
       1,
       {0, 380, 310, 320},
       {0, 100, 96, 120},
       160,
       any,
       any,
       any},
      {"outgoing motion at an angle grows along and across",
       [](PortalLayer& l) { l.view.motion = domain::Motion{540, 0, 100, 1200, 0.5, std::nullopt}; },
       1920,
       1080,
       1,
       {0, 380, 310, 320},
       {0, 16, 153, 288},
       160,
       any,
       any,
       any},
      {"bottom edge with a flash frame",
       [](PortalLayer& l) {
         l.edge = PortalEdge::Bottom;
         l.flash_frame = {2, 3};
         l.edge_range = {0, 1920};
         l.view.anchor = 100;
         l.view.flash.stage = domain::Stage::Full;
       },
       1920,
       1080,
       1,
       {0, 770, 280, 310},
       {0, 210, 280, 100},
       100,
       any,
       any,
       310},
      {"right edge",
       [](PortalLayer& l) { l.edge = PortalEdge::Right; },
       1920,
       1080,
       1,
       {1610, 380, 310, 320},
       {260, 100, 50, 120},
       160,
       any,
       any,
       310},
      {"anchor beyond the range: window at the end, centre beyond it",
       [](PortalLayer& l) { l.view.anchor = 1280; },
       1920,
       1080,
       1,
       {0, 920, 310, 160},
       {0, 100, 50, 60},
       360,
       any,
       any,
       any},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortalLayer layer = base_layer();
    c.change(layer);
    const auto g = slots::layer_geometry(layer, c.width, c.height, c.scale);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->window, c.window);
    EXPECT_EQ(g->scissor, c.scissor);
    const auto& s = g->hop.slots;
    EXPECT_EQ(s[slot("u_center")], c.center);
    if (!std::isnan(c.half_span)) {
      EXPECT_EQ(s[slot("u_halfSpan")], c.half_span);
    }
    if (!std::isnan(c.depth)) {
      EXPECT_EQ(s[slot("u_depth")], c.depth);
    }
    if (!std::isnan(c.frame_depth)) {
      EXPECT_EQ(s[slot("u_frameDepth")], c.frame_depth);
    }
    EXPECT_EQ(s[slot("hop_width")], static_cast<float>(c.window.width));
    EXPECT_EQ(s[slot("hop_height")], static_cast<float>(c.window.height));
    EXPECT_EQ(s[slot("u_scale")], static_cast<float>(c.scale));
  }
}

TEST(LayerGeometry, LayersWithoutValuesAreNotDrawn) {
  PortalLayer both_off = base_layer();
  both_off.view.tail.stage = domain::Stage::None;
  EXPECT_FALSE(slots::layer_geometry(both_off, 1920, 1080, 1));
  PortalLayer flash_only = both_off;
  flash_only.view.flash.stage = domain::Stage::Appearing;
  EXPECT_TRUE(slots::layer_geometry(flash_only, 1920, 1080, 1));
  PortalLayer no_anchor = base_layer();
  no_anchor.view.anchor.reset();
  EXPECT_FALSE(slots::layer_geometry(no_anchor, 1920, 1080, 1));
}

TEST(LayerGeometry, AnEmptyRangeOrDisplayStillGivesAWindowOfOnePixel) {
  PortalLayer layer = base_layer();
  layer.edge_range = {540, 540};  // the fraction is not a number: the window starts at 0
  const auto g = slots::layer_geometry(layer, 0, 0, 1);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->window, (PixelRect{0, 0, 1, 1}));
  EXPECT_EQ(g->scissor, (PixelRect{0, 0, 1, 1}));
}

TEST(HopConstants, EverySlotInTheBlockAtItsOffset) {
  PortalLayer layer = base_layer();
  layer.incoming = true;
  layer.seed = 0.25F;
  layer.time = 1.5;
  layer.edge = PortalEdge::Top;
  layer.edge_range = {0, 1920};
  layer.view.anchor = 960;
  layer.flash_frame = {2, 3};
  layer.view.tail = {0.5, 0.25, 0.125, 2, domain::Stage::Fading};
  layer.view.flash = {0.75, 1.5, 0.0625, 3, domain::Stage::Appearing};
  layer.view.motion = domain::Motion{960, 12, 34, 560, 0.5, 0.2};
  const PixelRect window{700, 0, 520, 310};
  const auto v = hop_constants::layer_values(layer, window, 1920, 2);
  ASSERT_TRUE(v);
  const HopBlock block = hop_constants::fill(*v);
  const std::array<double, 29> expected{
      0.5, 0.25, 0.125, 2, 0.75,        1.5,        0.0625, 3,   3,   1,   1,   0.25, 12,  34, 560,
      0.5, 0.2,  1.5,   2, 2 /* Top */, 1920 - 700, 120,    100, 310, 520, 310, 1.0,  200, 360};
  const auto bytes = block.bytes();
  for (std::size_t i = 0; i < 32; ++i) {
    SCOPED_TRACE(package::hop_constants[i].shader_name);
    float f = 0;
    std::memcpy(&f, bytes.data() + 4 * i, 4);
    EXPECT_EQ(f, i < expected.size() ? static_cast<float>(expected[i]) : 0.0F);
    EXPECT_EQ(f, block.slots[i]);
  }
  // The interface's own names and kinds come with each slot.
  EXPECT_EQ(hop_constants::table[10].constant.shader_name, "u_incoming");
  EXPECT_EQ(hop_constants::table[19].constant.kind, package::HopConstantKind::stage);
  EXPECT_EQ(hop_constants::table[29].value, nullptr);
}

TEST(HopConstants, HalfAPixelOfCentreGoesUp) {
  PortalLayer layer = base_layer();
  layer.edge_range = {0, 4};
  layer.view.anchor = 1;  // a quarter of 2 px is 0.5
  auto v = hop_constants::layer_values(layer, {0, 0, 10, 10}, 2, 1);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->center, 1);
  layer.view.anchor = 0.9;  // 0.45 rounds down
  v = hop_constants::layer_values(layer, {0, 0, 10, 10}, 2, 1);
  EXPECT_EQ(v->center, 0);
}

TEST(StyleBlock, UnitsAndColours) {
  const auto rows = style_block::build({"%", "ms", "pt", "pt/s", "deg", "PT", "x"},
                                       {50, 250, 4, 10, 90, 3}, {{255, 128, 0}}, 1.5);
  ASSERT_EQ(rows.size(), 8U);
  const float expected[] = {0.5F, 0.25F, 6, 15, 90, 3, 0};  // "PT" is not "pt"; a missing value 0
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(rows[i], (StyleRow{expected[i], 0, 0, 0})) << i;
  EXPECT_EQ(rows[7], (StyleRow{1, static_cast<float>(128 / 255.0), 0, 0}));
  EXPECT_NEAR(rows[7][1], 0.50196, 1e-5);
  EXPECT_TRUE(style_block::build({}, {}, {}, 1).empty());
}

TEST(Saturate, TruncatesAndSaturates) {
  EXPECT_EQ(saturate_i64(-2.7), -2);
  EXPECT_EQ(saturate_i64(std::nan("")), 0);
  EXPECT_EQ(saturate_i64(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturate_i64(-1e300), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturate_i32(3e9), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturate_i32(-0.5), 0);
}

}  // namespace
}  // namespace quillmere::renderer
