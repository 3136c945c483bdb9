// Tests of the typed listening address: what parses and what can be applied.

#include <gtest/gtest.h>

#include "quillmere/configurator_kit/settings_records.hpp"

namespace quillmere::configurator_kit {
namespace {

TEST(ListenAddress, Parse) {
  struct Case {
    const char* name;
    const char* typed;
    const char* normal;  // null: refused
  };
  const Case cases[] = {
      {"empty", "", nullptr},
      {"spaces_only", "   ", nullptr},
      {"spaces_around", "  10.0.0.5  ", "10.0.0.5:9240"},
      {"with_port", "10.0.0.5:80", "10.0.0.5:80"},
      {"port_leading_zero", "0.0.0.0:09240", "0.0.0.0:9240"},
      {"any", "0.0.0.0", "0.0.0.0:9240"},
      {"colon_alone", "10.0.0.5:", nullptr},
      {"port_zero", "10.0.0.5:0", nullptr},
      {"port_too_large", "10.0.0.5:65536", nullptr},
      {"port_with_sign", "10.0.0.5:+80", nullptr},
      {"port_with_space", "10.0.0.5: 80", nullptr},
      {"part_leading_zero", "010.0.0.5", nullptr},
      {"three_parts", "10.0.0", nullptr},
      {"five_parts", "10.0.0.5.6", nullptr},
      {"part_too_large", "10.0.0.256", nullptr},
      {"host_name", "desk.local", nullptr},
      {"v6_loopback", "::1", "[::1]:9240"},
      {"v6_bracketed", "[::1]", "[::1]:9240"},
      {"v6_bracketed_port", "[::1]:7000", "[::1]:7000"},
      {"v6_trailing_text", "[::1]x", nullptr},
      {"v6_colon_alone", "[::1]:", nullptr},
      {"v6_unclosed", "[::1", nullptr},
      {"v6_zone", "fe80::1%3", nullptr},
      {"v6_bracketed_zone", "[fe80::1%3]:80", nullptr},
      {"v6_mapped_v4", "::ffff:10.0.0.5", "[::ffff:10.0.0.5]:9240"},
      {"v6_unspecified", "::", "[::]:9240"},
      {"v6_takes_no_port_unbracketed", "::1:80", "[::1:80]:9240"},
      {"v6_kept_as_typed", "FE80::0001", "[FE80::0001]:9240"},
      {"v6_full", "1:2:3:4:5:6:7:8", "[1:2:3:4:5:6:7:8]:9240"},
      {"v6_two_gaps", "1::2::3", nullptr},
      {"v6_nine_groups", "1:2:3:4:5:6:7:8:9", nullptr},
      {"v6_group_too_long", "12345::1", nullptr},
      {"v4_in_brackets", "[10.0.0.5]:80", "10.0.0.5:80"},
      {"two_colons_v4", "10.0.0.5:80:1", nullptr},
      {"empty_brackets", "[]", nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = ListenAddress::parse(c.typed);
    if (c.normal) {
      ASSERT_TRUE(parsed) << c.name;
      EXPECT_EQ(parsed->text(), c.normal) << c.name;
    } else {
      EXPECT_FALSE(parsed) << c.name << " gave " << parsed->text();
    }
  }
  EXPECT_FALSE(ListenAddress::parse(std::nullopt));
}

TEST(ListenAddress, CanApply) {
  const Text current = "0.0.0.0:9240";
  EXPECT_TRUE(ListenAddress::can_apply(NodeLink::Connected, current, false, "0.0.0.0"));
  EXPECT_TRUE(ListenAddress::can_apply(NodeLink::Connected, current, false, std::nullopt));
  EXPECT_FALSE(ListenAddress::can_apply(NodeLink::Connected, current, false, " 0.0.0.0:9240 "));
  EXPECT_FALSE(ListenAddress::can_apply(NodeLink::Connecting, current, false, "10.0.0.5"));
  EXPECT_FALSE(ListenAddress::can_apply(NodeLink::Unreachable, current, false, "10.0.0.5"));
  EXPECT_FALSE(ListenAddress::can_apply(NodeLink::Connected, std::nullopt, false, "10.0.0.5"));
  EXPECT_FALSE(ListenAddress::can_apply(NodeLink::Connected, current, true, "10.0.0.5"));
}

}  // namespace
}  // namespace quillmere::configurator_kit
