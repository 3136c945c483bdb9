// The status summary of the status card and the title bar, the This PC card's network rows, and
// the update notice shown from the Node model.
#include "quillmere/configurator_kit/status_overview.hpp"

#include <gtest/gtest.h>

#include "quillmere/configurator_kit/loc/loc.hpp"
#include "quillmere/configurator_kit/loc/loc_status.hpp"
#include "quillmere/configurator_kit/update_notice.hpp"

namespace quillmere::configurator_kit {
namespace {

// Sharing runs in a Group, capture has its access and runs.
ConfiguratorStatus sharing_status() {
  ConfiguratorStatus s;
  s.node_id = "me";
  s.capture = {Accessibility::Granted, true};
  s.mesh_running = true;
  s.paired = true;
  s.mesh_phase.kind = MeshPhaseKind::Listening;
  return s;
}

MemberStatus member(std::string id, Text name, bool online, bool accepts_input, bool this_node) {
  MemberStatus m;
  m.node_id = std::move(id);
  m.display_name = std::move(name);
  m.online = online;
  m.accepts_input = accepts_input;
  m.this_node = this_node;
  return m;
}

TEST(StatusChipFor, FirstRuleThatApplies) {
  struct Case {
    const char* name;
    NodeLink link;
    std::function<void(ConfiguratorStatus&)> change;  // none: no status
    std::optional<MemberStatus> this_pc;
    StatusChip chip;
  };
  const MemberStatus deaf = member("me", "Desk", true, false, true);
  const MemberStatus offline_deaf = member("me", "Desk", false, false, true);
  auto join_waiting = [](ConfiguratorStatus& s) {
    s.join = JoinStatus{JoinKind::Waiting, "Hall", "10.0.0.2", "1234", 60, std::nullopt};
  };
  const Case cases[] = {
      {"unreachable, even with a running status", NodeLink::Unreachable, [](auto&) {}, std::nullopt,
       StatusChip::Unavailable},
      {"unreachable without a status", NodeLink::Unreachable, nullptr, std::nullopt,
       StatusChip::Unavailable},
      {"no status yet", NodeLink::Connecting, nullptr, std::nullopt, StatusChip::Pending},
      {"a failed start", NodeLink::Connected,
       [](auto& s) {
         s.mesh_running = false;
         s.mesh_phase = {MeshPhaseKind::Ended, {}, "port in use"};
       },
       std::nullopt, StatusChip::CouldNotStart},
      {"paused", NodeLink::Connected,
       [](auto& s) {
         s.mesh_running = false;
         s.mesh_phase.kind = MeshPhaseKind::Stopped;
       },
       std::nullopt, StatusChip::Paused},
      {"a stale status while connecting", NodeLink::Connecting,
       [](auto& s) { s.mesh_running = false; }, std::nullopt, StatusChip::Paused},
      {"waiting outranks missing capture access", NodeLink::Connected,
       [&](auto& s) {
         join_waiting(s);
         s.capture.accessibility = Accessibility::Missing;
       },
       std::nullopt, StatusChip::WaitingForApproval},
      {"a joined attempt is no wait", NodeLink::Connected,
       [](auto& s) { s.join = JoinStatus{JoinKind::Joined, "Hall", {}, {}, 0, std::nullopt}; },
       std::nullopt, StatusChip::Sharing},
      {"capture access missing", NodeLink::Connected,
       [](auto& s) {
         s.capture = {Accessibility::Missing, false};
       },
       std::nullopt, StatusChip::InputUnavailable},
      {"this PC online but not accepting input", NodeLink::Connected, [](auto&) {}, deaf,
       StatusChip::InputUnavailable},
      {"this PC offline in the list is no input problem", NodeLink::Connected, [](auto&) {},
       offline_deaf, StatusChip::Sharing},
      {"capture not running", NodeLink::Connected, [](auto& s) { s.capture.active = false; },
       std::nullopt, StatusChip::ControlOnly},
      {"capture not running, access unknown", NodeLink::Connected,
       [](auto& s) {
         s.capture = {Accessibility::Unknown, false};
       },
       std::nullopt, StatusChip::ControlOnly},
      {"sharing in a Group", NodeLink::Connected, [](auto&) {}, std::nullopt, StatusChip::Sharing},
      {"alone", NodeLink::Connected, [](auto& s) { s.paired = false; }, std::nullopt,
       StatusChip::OnlyThisPc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ConfiguratorStatus> status;
    if (c.change) {
      status = sharing_status();
      c.change(*status);
    }
    EXPECT_EQ(StatusOverview::chip_for(c.link, status ? &*status : nullptr,
                                       c.this_pc ? &*c.this_pc : nullptr),
              c.chip);
  }
}

TEST(StatusOverviewFrom, NothingKnownYet) {
  NodeSlices slices;
  const StatusOverview o = StatusOverview::from(NodeLink::Connecting, slices);
  EXPECT_EQ(o, StatusOverview{});
  EXPECT_EQ(LocStatus::chip(Loc("en"), o), "");
  NetworkAccessStatus report;
  report.computer_name = "DESK-7";
  slices.network_access = report;
  EXPECT_EQ(StatusOverview::from(NodeLink::Connecting, slices).this_device_name, "DESK-7");
}

TEST(StatusOverviewFrom, AStaleStatusStillNamesAndWarnsWhileTheChipSaysUnavailable) {
  NodeSlices slices;
  slices.status = sharing_status();
  slices.status->capture = {Accessibility::Missing, false};
  slices.status->input_source = "me";
  slices.status->focus_node = "ghost";
  slices.members = SharedList<MemberStatus>{member("me", std::nullopt, false, true, true),
                                            member("hall", "Hall", true, true, false),
                                            member("attic", "Attic", false, true, false)};
  const StatusOverview o = StatusOverview::from(NodeLink::Unreachable, slices);
  EXPECT_EQ(o.chip, StatusChip::Unavailable);
  EXPECT_EQ(o.this_device_name, "me");  // the member has no name and there is no report
  EXPECT_EQ(o.devices_online, (std::pair<std::int32_t, std::int32_t>{2, 3}));
  EXPECT_EQ(o.input_source, DeviceName::this_pc());
  EXPECT_EQ(o.focus_node, DeviceName::member("ghost"));
  // Missing access and inactive capture: only the input warning.
  EXPECT_EQ(o.warnings, (std::vector<StatusWarningEntry>{{StatusWarning::InputUnavailable, {}}}));
  EXPECT_EQ(o.sharing, true);
}

TEST(StatusOverviewFrom, AFailedStartWarnsWithItsReasonAndAStopDoesNot) {
  NodeSlices slices;
  slices.status = sharing_status();
  slices.status->mesh_running = false;
  slices.status->mesh_phase = {MeshPhaseKind::Ended, {}, "address in use"};
  StatusOverview o = StatusOverview::from(NodeLink::Connected, slices);
  EXPECT_EQ(o.chip, StatusChip::CouldNotStart);
  EXPECT_EQ(o.warnings,
            (std::vector<StatusWarningEntry>{{StatusWarning::CouldNotStart, "address in use"}}));
  EXPECT_EQ(LocStatus::warning(Loc("en"), o.warnings[0].first, *o.warnings[0].second),
            "Sharing couldn't start: address in use");
  EXPECT_EQ(o.sharing, false);

  slices.status->mesh_phase = {MeshPhaseKind::Stopped, {}, std::nullopt};
  o = StatusOverview::from(NodeLink::Connected, slices);
  EXPECT_EQ(o.chip, StatusChip::Paused);
  EXPECT_TRUE(o.warnings.empty());
}

TEST(StatusOverviewFrom, ThisPcsNameFromItsMemberRecordAndTheSharingChipCounts) {
  NodeSlices slices;
  slices.status = sharing_status();
  slices.status->capture.active = false;
  slices.status->focus_node = "hall";
  NetworkAccessStatus report;
  report.computer_name = "DESK-7";
  slices.network_access = report;
  slices.members = SharedList<MemberStatus>{member("hall", std::nullopt, true, true, false),
                                            member("me", "My desk", true, true, true)};
  const StatusOverview o = StatusOverview::from(NodeLink::Connected, slices);
  EXPECT_EQ(o.this_device_name, "My desk");
  EXPECT_EQ(o.focus_node, DeviceName::member("hall"));  // no display name: the id
  EXPECT_FALSE(o.input_source);
  EXPECT_EQ(o.warnings, (std::vector<StatusWarningEntry>{{StatusWarning::ControlOnly, {}}}));
  EXPECT_EQ(o.chip, StatusChip::ControlOnly);

  slices.status->capture.active = true;
  EXPECT_EQ(LocStatus::chip(Loc("en"), StatusOverview::from(NodeLink::Connected, slices)),
            "Sharing · 2 of 2 online");
}

NetworkStatus network(Text name, std::optional<NetworkProfile> profile, InboundAccess access) {
  NetworkStatus n;
  n.adapter = "Ethernet 2";
  n.name = std::move(name);
  n.profile = profile;
  n.addresses = SharedList<Text>{"192.168.1.20", "fe80::1"};
  n.access = access;
  return n;
}

TEST(ThisPcRow, AccessLineToneNoteAndTooltipByAccessAndProfile) {
  const Loc en("en");
  NetworkAccessStatus report;
  report.managed = true;
  report.apply_error = "Could not add the rule: access is denied (5)";
  struct Case {
    const char* name;
    std::optional<NetworkProfile> profile;
    InboundAccess access;
    std::optional<std::string> text;
    AccessTone tone;
    std::optional<std::string> tooltip;
  };
  const std::string allowed = "Other devices can connect";
  const std::string public_off = "Blocked: Public networks are off";
  const std::string hint =
      "Turn on Public networks below, or make this network private in Windows Settings";
  const Case cases[] = {
      {"allowed", NetworkProfile::Private, InboundAccess::Allowed, allowed, AccessTone::Success,
       allowed},
      {"blocked on a public network", NetworkProfile::Public, InboundAccess::BlockedBySetting,
       public_off, AccessTone::Caution, hint},
      {"blocked without a profile", std::nullopt, InboundAccess::BlockedBySetting, public_off,
       AccessTone::Caution, hint},
      {"blocked on a private network", NetworkProfile::Private, InboundAccess::BlockedBySetting,
       "Blocked: Private networks are off", AccessTone::Caution, std::nullopt},
      {"blocked on a domain network", NetworkProfile::Domain, InboundAccess::BlockedBySetting,
       "Blocked: Private networks are off", AccessTone::Caution, std::nullopt},
      {"firewall off", NetworkProfile::Public, InboundAccess::FirewallOff,
       "Windows Firewall is off on this network", AccessTone::Caution, std::nullopt},
      {"rule failed", NetworkProfile::Private, InboundAccess::RuleFailed,
       "Quillmere couldn't update Windows Firewall", AccessTone::Critical,
       "Could not add the rule: access is denied (5)"},
      {"managed elsewhere on one network", NetworkProfile::Private, InboundAccess::ManagedElsewhere,
       std::nullopt, AccessTone::None, std::nullopt},
      {"unsupported", NetworkProfile::Private, InboundAccess::Unsupported,
       "Connection access is unknown on this network", AccessTone::Neutral, std::nullopt},
      {"an unknown value", NetworkProfile::Private, static_cast<InboundAccess>(9),
       "Connection access is unknown on this network", AccessTone::Neutral, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A second network keeps the report from being managed elsewhere as a whole.
    report.networks = SharedList<NetworkStatus>{
        network("Home", c.profile, c.access),
        network("Other", NetworkProfile::Private, InboundAccess::Allowed)};
    const NetworkRowDetails row = ThisPcDetails::row(report, report.networks.items()[0], en);
    EXPECT_EQ(row.access_text, c.text);
    EXPECT_EQ(row.tone, c.tone);
    EXPECT_EQ(row.note, c.access == InboundAccess::Allowed ? std::nullopt : c.text);
    EXPECT_EQ(row.tooltip, c.tooltip);
    EXPECT_EQ(row.access, c.access);
  }
  report.apply_error = "  ";
  report.networks = SharedList<NetworkStatus>{
      network("Home", NetworkProfile::Private, InboundAccess::RuleFailed)};
  EXPECT_EQ(ThisPcDetails::row(report, report.networks.items()[0], en).tooltip, std::nullopt);
}

TEST(ThisPcRow, NameFromTheAdapterAndTheAccessibleName) {
  NetworkAccessStatus report;
  NetworkStatus n = network("  ", NetworkProfile::Private, InboundAccess::Allowed);
  n.adapter = "E";
  n.addresses = SharedList<Text>{"A", "", std::nullopt, "B"};
  const NetworkRowDetails row = ThisPcDetails::row(report, n, Loc("en"));
  EXPECT_EQ(row.name, "E");
  EXPECT_EQ(row.profile, "Private");
  EXPECT_EQ(row.note, std::nullopt);
  EXPECT_EQ(row.tooltip, "Other devices can connect");
  EXPECT_EQ(row.accessible_name, "E · Private, Other devices can connect, A, B");
  EXPECT_TRUE(row.addresses == n.addresses);

  NetworkStatus managed = network("Office", std::nullopt, InboundAccess::ManagedElsewhere);
  managed.addresses = SharedList<Text>{"10.0.0.5"};
  EXPECT_EQ(ThisPcDetails::row(report, managed, Loc("en")).accessible_name,
            "Office · Public, 10.0.0.5");
}

// What another PC must type: the address with the port the Node listens on, only where the Node
// listens; an address the Node is bound to that no network lists comes on its own.
TEST(ThisPcAddresses, WithThePortOfTheListeningAddressWhereTheNodeListens) {
  const SharedList<Text> addresses{"192.168.1.5", "", std::nullopt, "10.0.0.7"};
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    Text listen;
    V shown;
  };
  const Case cases[] = {
      {"every IPv4 address", "0.0.0.0:9240", V{"192.168.1.5:9240", "10.0.0.7:9240"}},
      {"every address", "[::]:9241", V{"192.168.1.5:9241", "10.0.0.7:9241"}},
      {"one of them", "10.0.0.7:9240", V{"10.0.0.7:9240"}},
      {"another one", "127.0.0.1:9240", V{}},
      {"stopped", std::nullopt, V{"192.168.1.5", "10.0.0.7"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ThisPcDetails::join_addresses(addresses.items(), c.listen), c.shown) << c.name;

  NetworkAccessStatus report;
  NetworkStatus lan = network("Home", NetworkProfile::Private, InboundAccess::Allowed);
  lan.addresses = addresses;
  report.networks = SharedList<NetworkStatus>{lan};
  EXPECT_EQ(ThisPcDetails::unlisted_listen_address(report, "127.0.0.1:9240"), "127.0.0.1:9240");
  EXPECT_EQ(ThisPcDetails::unlisted_listen_address(std::nullopt, "[::1]:9240"), "[::1]:9240");
  EXPECT_EQ(ThisPcDetails::unlisted_listen_address(report, "10.0.0.7:9240"), std::nullopt);
  EXPECT_EQ(ThisPcDetails::unlisted_listen_address(report, "0.0.0.0:9240"), std::nullopt);
  EXPECT_EQ(ThisPcDetails::unlisted_listen_address(report, std::nullopt), std::nullopt);
}

TEST(ThisPcFirewall, ManagedElsewhereByFlagOrByEveryNetwork) {
  const Loc en("en");
  NetworkAccessStatus report;
  report.managed = true;
  EXPECT_FALSE(ThisPcDetails::is_managed_elsewhere(report));  // no networks, no flag
  EXPECT_TRUE(ThisPcDetails::can_set_access(NodeLink::Connected, report));
  EXPECT_FALSE(ThisPcDetails::can_set_access(NodeLink::Connecting, report));
  EXPECT_FALSE(ThisPcDetails::can_set_access(NodeLink::Connected, std::nullopt));
  EXPECT_EQ(ThisPcDetails::firewall_notice(report, en), std::nullopt);
  EXPECT_EQ(ThisPcDetails::firewall_notice(std::nullopt, en), std::nullopt);

  report.networks = SharedList<NetworkStatus>{
      network("A", NetworkProfile::Private, InboundAccess::ManagedElsewhere),
      network("B", NetworkProfile::Public, InboundAccess::ManagedElsewhere)};
  report.firewall_product = "Guard Pro";
  EXPECT_TRUE(ThisPcDetails::is_managed_elsewhere(report));
  EXPECT_FALSE(ThisPcDetails::can_set_access(NodeLink::Connected, report));
  EXPECT_EQ(ThisPcDetails::firewall_notice(report, en),
            "Guard Pro manages incoming connections on this PC. To let other devices connect, "
            "allow Quillmere in Guard Pro.");
  for (const NetworkStatus& n : report.networks.items())
    EXPECT_EQ(ThisPcDetails::row(report, n, en).access_text, std::nullopt);
  // The flag alone, even with an allowed network, and with no product named.
  report.networks =
      SharedList<NetworkStatus>{network("A", NetworkProfile::Private, InboundAccess::Allowed)};
  report.managed_elsewhere = true;
  report.firewall_product = " ";
  EXPECT_EQ(ThisPcDetails::row(report, report.networks.items()[0], en).tone, AccessTone::None);
  EXPECT_EQ(ThisPcDetails::firewall_notice(report, en),
            "Another firewall manages incoming connections on this PC. To let other devices "
            "connect, allow Quillmere in that firewall.");
  report.managed = false;
  report.managed_elsewhere = false;
  EXPECT_FALSE(ThisPcDetails::can_set_access(NodeLink::Connected, report));
}

TEST(UpdateNoticeShown, OnlyWhileConnectedAndWithTheLinkChecked) {
  NodeSlices slices;
  EXPECT_EQ(UpdateNotice::shown_update(NodeLink::Connected, slices), std::nullopt);
  slices.available_update = AvailableUpdate{"0.2.0", "http://example.com/setup.msi", std::nullopt};
  const auto shown = UpdateNotice::shown_update(NodeLink::Connected, slices);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, (UpdateNotice{"0.2.0", std::nullopt, std::nullopt}));
  EXPECT_EQ(UpdateNotice::shown_update(NodeLink::Connecting, slices), std::nullopt);
  EXPECT_EQ(UpdateNotice::shown_update(NodeLink::Unreachable, slices), std::nullopt);
  slices.available_update = AvailableUpdate{"0.2.0", "HTTPS://Example.com/setup.msi", "Faster."};
  EXPECT_EQ(UpdateNotice::shown_update(NodeLink::Connected, slices),
            (UpdateNotice{"0.2.0", "Faster.", "https://example.com/setup.msi"}));
}

TEST(LocFailureRecord, TheFailureRecordOfTheServiceLink) {
  const Loc en("en");
  EXPECT_EQ(en.for_failure(IpcFailure{"join_expired", "ignored"}), "The join request expired.");
  EXPECT_EQ(en.for_failure(IpcFailure{std::nullopt, "as sent"}), "as sent");
  EXPECT_EQ(en.for_failure(IpcFailure{"nope", std::nullopt}), "Something went wrong.");
}

}  // namespace
}  // namespace quillmere::configurator_kit
