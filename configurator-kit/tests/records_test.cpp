// Tests of the kit's records: equality, shared lists by identity and their diagnostic text.

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

#include "quillmere/configurator_kit/debug_text.hpp"
#include "quillmere/configurator_kit/group_records.hpp"
#include "quillmere/configurator_kit/json_forms.hpp"
#include "quillmere/configurator_kit/layout_records.hpp"
#include "quillmere/configurator_kit/network_records.hpp"
#include "quillmere/configurator_kit/portal_records.hpp"
#include "quillmere/configurator_kit/settings_records.hpp"

namespace quillmere::configurator_kit {
namespace {

Screen screen() {
  Screen s;
  s.id = "s1";
  s.node_id = "n";
  s.width = 600;
  s.height = 340;
  return s;
}

TEST(RecordEquality, FloatsOptionalsAndCopies) {
  Screen a = screen();
  Screen b = screen();
  a.scale_factor = std::nan("");
  b.scale_factor = std::nan("1");
  EXPECT_EQ(a, b);  // every NaN equals every NaN
  EXPECT_EQ(hash_value(a), hash_value(b));

  b = a;
  a.x = 0.0;
  b.x = -0.0;
  EXPECT_EQ(a, b);
  EXPECT_EQ(hash_value(a), hash_value(b));

  b.pixel_width = 0;
  EXPECT_NE(a, b);  // absent is not 0

  Screen copy = a;
  copy.x = 5;
  EXPECT_NE(copy, a);
  copy.x = a.x;
  EXPECT_EQ(copy, a);

  // A text without a value is not the empty text.
  Screen unnamed = screen();
  unnamed.id.reset();
  Screen empty = screen();
  empty.id = "";
  EXPECT_NE(unnamed, empty);
}

TEST(RecordEquality, ListsCompareByIdentity) {
  const char* text = R"({"revision":1,"screens":[{"screen":{"id":"s1"},"active":true}]})";
  auto first = json_forms::read_text<ConfiguratorTopology>(text);
  auto second = json_forms::read_text<ConfiguratorTopology>(text);
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_NE(**first, **second);  // two lists, though equal element by element
  EXPECT_EQ(**first, **first);
  ConfiguratorTopology raised = **first;
  raised.revision = 2;
  raised.revision = 1;
  EXPECT_EQ(raised, **first);  // the copy shares its list

  Screen with_display = screen();
  with_display.system = SystemDisplay{DesktopRect{0, 0, 1, 1}, {DisplayMember{"m", "M"}}, true};
  Screen again = screen();
  again.system = SystemDisplay{DesktopRect{0, 0, 1, 1}, {DisplayMember{"m", "M"}}, true};
  EXPECT_NE(with_display, again);

  std::unordered_set<Screen, ValueHash> set{with_display};
  EXPECT_TRUE(set.contains(with_display));

  NetworkAccessStatus report;
  report.networks = SharedList<NetworkStatus>({NetworkStatus{}});
  NetworkAccessStatus copied = report;
  EXPECT_EQ(copied, report);
}

TEST(RecordEquality, JoinRequestsMatchWithoutTheirTimeAndName) {
  JoinRequestStatus a{7, "bravo", "Bravo", "3f0c", "10.0.0.6:9240", "482913", 114};
  JoinRequestStatus later = a;
  later.expires_in_secs = 100;
  later.display_name = "Bravo PC";
  EXPECT_TRUE(a.matches(later));
  EXPECT_NE(a, later);
  JoinRequestStatus other_code = a;
  other_code.code = "111111";
  EXPECT_FALSE(a.matches(other_code));
  EXPECT_NE(a, other_code);

  EXPECT_EQ((IpcFailure{"not_connected", "x"}), (IpcFailure{"not_connected", "x"}));
  EXPECT_NE((IpcFailure{"not_connected", "x"}), (IpcFailure{"Not_connected", "x"}));

  EXPECT_EQ(LayoutToggleConfig{}, LayoutToggleConfig{});
  EXPECT_NE((LayoutToggleConfig{Chord{30, 3}, std::nullopt}), LayoutToggleConfig{});
}

TEST(RecordText, NamesMembersListsAndBlocks) {
  EXPECT_EQ(base::debug::text(Chord{30, 3}), "Chord { key: 30, modifiers: 3 }");
  NetworkStatus network{
      "eth0", std::nullopt, NetworkProfile::Private, {"10.0.0.5"}, InboundAccess::FirewallOff};
  EXPECT_EQ(base::debug::text(network),
            R"(NetworkStatus { adapter: Some("eth0"), name: None, profile: Some(private), )"
            R"(addresses: [Some("10.0.0.5")], access: firewall_off })");
  PortalPreviewProgram program;
  program.code = ByteBlock({1, 2, 3});
  EXPECT_NE(base::debug::text(program).find("code: <3 bytes>"), std::string::npos);
}

TEST(PreviewProgramId, EqualDeclarationsGiveOneIdentity) {
  auto read = [](const char* option) {
    const auto state =
        json_forms::read_text<PortalCatalogueState>(std::string(R"({"portals":[)") + option + "]}");
    return (**state).portals->front();
  };
  const char* option = R"({"key":"spiral","version":"1.0.0","declaration":{"style":[{"key":"s",)"
                       R"("min":0.0,"max":150.0,"default":1}],"slots":[],"palettes":[]}})";
  const PreviewProgramId a = PreviewProgramId::of(read(option));
  const PreviewProgramId b = PreviewProgramId::of(read(option));
  EXPECT_EQ(a, b);  // though the two options hold separate lists
  EXPECT_EQ(a.declaration,
            R"({"style":[{"key":"s","label":null,"unit":null,"min":0,"max":150,"default":1}],)"
            R"("slots":[],"palettes":[]})");
  EXPECT_NE(a, PreviewProgramId::of(read(R"({"key":"spiral","version":"1.0.1"})")));
  EXPECT_EQ(PreviewProgramId::of(read(R"({"key":"spiral"})")).declaration, "null");
}

}  // namespace
}  // namespace quillmere::configurator_kit
