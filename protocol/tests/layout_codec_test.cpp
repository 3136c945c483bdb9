#include "quillmere/protocol/layout_codec.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quillmere::protocol {
namespace {

using binary_codec::BinaryError;
using binary_codec::decode;
using binary_codec::encode;
using Bytes = std::vector<std::uint8_t>;

domain::Screen full_screen() {
  domain::Screen s;
  s.id = "4:desk:mon7";
  s.node_id = "desk";
  s.x = 40;
  s.y = -12.5;
  s.width = 628.5;
  s.height = 353.5;
  s.reported_size = domain::SizeMm{600, 340};
  s.manual_size = domain::SizeMm{628.5, 353.5};
  s.size_source = domain::SizeSource::Manual;
  s.pixel_width = 1920;
  s.pixel_height = 1080;
  s.scale_factor = 1.25;
  s.system = domain::SystemDisplay{
      {-1920, 0, 1920, 1080}, {{"mon7", "Left"}, {"mon8", "Right \xC3\xA9"}}, true};
  return s;
}

TEST(LayoutCodec, RoundTrips) {
  const domain::Topology t{18446744073709551615ULL,
                           {full_screen(), domain::Screen::new_assumed("other", 1280, 40)}};
  EXPECT_EQ(decode<domain::Topology>(encode(t)), t);

  domain::PortalSettings settings;
  settings.style = {{"speed", 0.5}, {"twist", -1}};
  settings.palette = "Mine";
  settings.random_palettes = true;
  settings.enabled_palettes = {"Dawn", "Mine"};
  settings.palette_edits["Dawn"] = {{"accent", {1, 2, 3}}};
  settings.user_palettes.push_back({"Mine", {{"accent", {255, 128, 0}}, {"primary", {0, 0, 0}}}});
  EXPECT_EQ(decode<domain::PortalSettings>(encode(settings)), settings);
  const domain::PortalChoice choice{domain::PortalChoiceMode::random_all, "spiral", {"a", "b"}};
  EXPECT_EQ(decode<domain::PortalChoice>(encode(choice)), choice);

  domain::Window w{1, 2, 3, 4, 46, 28, 386, 200, 100, 300, {}};
  w.curves.cancel = domain::Curve::Smooth;
  EXPECT_EQ(decode<domain::Window>(encode(w)), w);
  const domain::Motion m{1, 2, 3, 4, 0.5, 0.25};
  EXPECT_EQ(decode<domain::Motion>(encode(m)), m);
  EXPECT_EQ(decode<domain::Chord>(encode(domain::Chord{16384, 7})), (domain::Chord{16384, 7}));

  // Floats travel bit for bit, NaN included.
  domain::Screen odd = full_screen();
  odd.x = std::numeric_limits<double>::quiet_NaN();
  odd.scale_factor = -0.0;
  const Bytes bytes = encode(odd);
  EXPECT_EQ(encode(*decode<domain::Screen>(bytes)), bytes);
}

TEST(LayoutCodec, WireLayout) {
  // Fields in declaration order; enumerations as their index; colours as three raw bytes.
  EXPECT_EQ(encode(domain::Point{1.0, 0.0}),
            (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode(domain::Edge::Top), (Bytes{3}));
  EXPECT_EQ(encode(domain::Chord{300, 1}), (Bytes{0xAC, 0x02, 0x01}));
  EXPECT_EQ(encode(domain::UserPalette{"p", {{"a", {1, 2, 3}}}}),
            (Bytes{1, 'p', 1, 1, 'a', 1, 2, 3}));
  domain::Window w;
  w.curves.recede_fade = domain::Curve::EaseOut;
  const Bytes window = encode(w);
  ASSERT_EQ(window.size(), 10u * 8 + 8);
  EXPECT_EQ(window.back(), 2);
  const Bytes assumed = encode(domain::Screen::new_assumed("n", 0, 0));
  // id, node id, four floats, two absent sizes, Assumed, four absent options.
  EXPECT_EQ(assumed.size(), 1 + 8 + 1 + 1 + 4 * 8 + 2 + 1 + 4u);
  // Every field in its place: swapped floats or options would still round-trip.
  domain::Screen s = domain::Screen::new_assumed("a", 40, 40);
  s.pixel_height = 1080;
  s.manual_size = domain::SizeMm{1.0, 0.0};
  // clang-format off
  EXPECT_EQ(encode(s), (Bytes{
      8, 'a', '-', 's', 'c', 'r', 'e', 'e', 'n',  // id
      1, 'a',                                     // node_id
      0, 0, 0, 0, 0, 0, 0x44, 0x40,               // x 40
      0, 0, 0, 0, 0, 0, 0x44, 0x40,               // y 40
      0, 0, 0, 0, 0, 0xC0, 0x82, 0x40,            // width 600
      0, 0, 0, 0, 0, 0, 0x79, 0x40,               // height 400
      0,                                          // reported_size absent
      1, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F,            // manual_size width 1
      0, 0, 0, 0, 0, 0, 0, 0,                     //   and height 0
      2,                                          // size_source Assumed
      0,                                          // pixel_width absent
      1, 0xB8, 0x08,                              // pixel_height 1080
      0,                                          // scale_factor absent
      0}));                                       // system absent
  // clang-format on
}

TEST(LayoutCodec, RefusedInput) {
  Bytes bad_source = encode(domain::Screen::new_assumed("n", 0, 0));
  bad_source[1 + 8 + 1 + 1 + 4 * 8 + 2] = 3;
  Bytes bad_curve = encode(domain::Window{});
  bad_curve.back() = 4;
  Bytes bad_bool = encode(domain::SystemDisplay{});
  bad_bool.back() = 2;
  EXPECT_EQ(decode<domain::Edge>(Bytes{4}).error(), BinaryError::Invalid);
  EXPECT_EQ(decode<domain::Screen>(bad_source).error(), BinaryError::Invalid);
  EXPECT_EQ(decode<domain::Window>(bad_curve).error(), BinaryError::Invalid);
  EXPECT_EQ(decode<domain::PortalChoice>(Bytes{3, 0, 0}).error(), BinaryError::Invalid);
  EXPECT_EQ(decode<domain::SystemDisplay>(bad_bool).error(), BinaryError::BadBool);
  EXPECT_EQ(decode<domain::DisplayMember>(Bytes{2, 0xC3, 0x28, 0}).error(), BinaryError::BadUtf8);

  // Every truncation of a full record fails as a whole.
  const Bytes whole = encode(domain::Topology{1, {full_screen()}});
  for (std::size_t n = 0; n < whole.size(); ++n) {
    const auto cut = decode<domain::Topology>(std::span(whole.data(), n));
    ASSERT_FALSE(cut.has_value()) << n;
    EXPECT_EQ(cut.error(), BinaryError::UnexpectedEnd);
  }
}

}  // namespace
}  // namespace quillmere::protocol
