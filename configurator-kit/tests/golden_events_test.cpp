// Events written by the service's own writers (the ipc library), decoded by the kit: a change of
// either side's form fails here.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "golden_frames.hpp"
#include "quillmere/base/json_read.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/configurator_kit/frame.hpp"
#include "quillmere/configurator_kit/json_forms.hpp"
#include "quillmere/ipc/codec.hpp"

namespace quillmere::configurator_kit {
namespace {

namespace p = ipc::payload;
using base::SocketAddr;

using golden::event_of;
using golden::response_of;
using golden::service_catalogue;
using golden::service_declaration;
using golden::service_network_access;
using golden::service_status;
using golden::service_topology;

TEST(GoldenFrames, EveryEventKind) {
  auto topology = event_of<node_event::Topology>(p::Topology{service_topology()}).value;
  EXPECT_EQ(topology.revision, 7u);
  ASSERT_EQ(topology.screens.size(), 1u);
  const Screen& s = *topology.screens->front().screen;
  EXPECT_TRUE(topology.screens->front().active);
  EXPECT_EQ(s.id, "alpha-screen");
  EXPECT_EQ(s.x, 10);
  EXPECT_EQ(s.size_source, SizeSource::Reported);
  EXPECT_EQ(s.reported_size->width, 527);
  EXPECT_EQ(s.pixel_width, 2560u);
  EXPECT_EQ(s.scale_factor, 1.5);
  EXPECT_EQ(s.system->members->front().name, "Monitor");
  EXPECT_TRUE(s.system->primary);

  auto status = event_of<node_event::Status>(p::Status{service_status()}).value;
  EXPECT_EQ(status.node_id, "alpha");
  EXPECT_EQ(status.input_source, "alpha");
  EXPECT_FALSE(status.focus_node);
  EXPECT_EQ(status.capture.accessibility, Accessibility::NotRequired);
  EXPECT_EQ(status.mesh_phase.kind, MeshPhaseKind::Connected);
  EXPECT_EQ(status.mesh_phase.members->front(), "bravo");
  EXPECT_EQ(status.listen_address, "0.0.0.0:9240");
  EXPECT_EQ(status.join->kind, JoinKind::Waiting);
  EXPECT_EQ(status.join->address, "10.0.0.6:9240");
  EXPECT_EQ(status.join->expires_in_secs, 120u);
  EXPECT_EQ(status.layout_toggle->detected, (Chord{44, 8}));

  ipc::ConfiguratorStatus failed = service_status();
  failed.mesh_phase = ipc::mesh_phase::Ended{"Node stopped"};
  failed.join =
      ipc::join_status::Failed{SocketAddr::v4({10, 0, 0, 6}, 9240),
                               {ipc::IpcFailureCode::join_expired, "The request expired"}};
  auto ended = event_of<node_event::Status>(p::Status{failed}).value;
  EXPECT_EQ(ended.mesh_phase.reason, "Node stopped");
  EXPECT_EQ(ended.join->reason->code, "join_expired");
  failed.mesh_phase = ipc::mesh_phase::Stopped{};
  failed.join = ipc::join_status::Joined{"bravo"};
  auto joined = event_of<node_event::Status>(p::Status{failed}).value;
  EXPECT_EQ(joined.mesh_phase.kind, MeshPhaseKind::Stopped);
  EXPECT_EQ(joined.join->member, "bravo");

  ipc::MemberStatus member{"bravo",     "Bravo", "3f0c", {SocketAddr::v4({10, 0, 0, 6}, 9240)},
                           true,        true,    false,  "ThinkPad",
                           std::nullopt};
  auto members = event_of<node_event::Members>(p::Members{{member}}).value;
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members->front().addresses->front(), "10.0.0.6:9240");
  EXPECT_TRUE(members->front().accepts_input);
  EXPECT_EQ(members->front().model, "ThinkPad");
  EXPECT_FALSE(members->front().os);

  ipc::JoinRequestStatus request{
      1, "bravo", "Bravo", "3f0c", SocketAddr::v4({10, 0, 0, 6}, 9241), "482913", 114};
  auto requests = event_of<node_event::JoinRequests>(p::JoinRequests{{request}}).value;
  EXPECT_EQ(requests->front().address, "10.0.0.6:9241");
  EXPECT_EQ(requests->front().expires_in_secs, 114u);

  ipc::DiscoveredNode found{
      "charlie", "Charlie", {SocketAddr::v4({10, 0, 0, 7}, 9240)}, ipc::MeshSize{3}, false};
  auto discovered = event_of<node_event::DiscoveredNodes>(p::DiscoveredNodes{{found}}).value;
  EXPECT_EQ(discovered->front().mesh_size, 3);

  protocol::registers::MeshSettings mesh;
  mesh.hop_speed = 900;
  mesh.clipboard.relay_concealed = true;
  auto settings = event_of<node_event::Settings>(p::MeshSettings{mesh}).value;
  EXPECT_EQ(settings.hop_speed, 900);
  EXPECT_TRUE(settings.system_transitions);
  EXPECT_TRUE(settings.clipboard->relay_concealed);

  domain::NodeConfig config;
  config.node_id = "alpha";
  config.mdns_enabled = true;
  config.layout_toggle.override_chord = domain::Chord{30, 3};
  config.crash_reporting = domain::CrashReporting::off;
  auto node_config = event_of<node_event::Config>(p::NodeConfig{config}).value;
  EXPECT_EQ(node_config.bind, "0.0.0.0:9240");
  EXPECT_EQ(node_config.layout_toggle->override_chord, (Chord{30, 3}));
  EXPECT_TRUE(node_config.network_access->private_networks);
  EXPECT_EQ(node_config.crash_reporting, CrashReportingConsent::Off);

  auto network =
      event_of<node_event::NetworkAccess>(p::NetworkAccess{service_network_access()}).value;
  EXPECT_EQ(network.local_name, "desk.local");
  EXPECT_TRUE(network.managed_elsewhere);
  ASSERT_EQ(network.networks.size(), 2u);
  EXPECT_EQ((*network.networks)[0].profile, NetworkProfile::Private);
  EXPECT_EQ((*network.networks)[0].addresses->front(), "10.0.0.5");
  EXPECT_FALSE((*network.networks)[1].profile);
  EXPECT_EQ((*network.networks)[1].access, InboundAccess::BlockedBySetting);

  auto catalogue =
      event_of<node_event::PortalCatalogue>(p::PortalCatalogue{service_catalogue()}).value;
  ASSERT_EQ(catalogue.portals.size(), 2u);
  const PortalOption& spiral = (*catalogue.portals)[0];
  EXPECT_EQ(spiral.interface_version, 2u);
  EXPECT_EQ(spiral.declaration->style->front().default_value, 150);
  EXPECT_EQ((*catalogue.portals)[1].source, PortalPackageSource::User);
  EXPECT_EQ(catalogue.choice->mode, PortalChoiceMode::RandomFavourite);
  const PortalSettings* own = catalogue.settings.find("spiral");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(*own->style.find("speed"), 120.5);
  EXPECT_EQ(*own->palette_edits.find("Warm")->find("glow"), (Colour{1, 2, 3}));
  EXPECT_EQ(own->user_palettes->front().name, "Mine");

  auto update = event_of<node_event::AvailableUpdate>(
      p::AvailableUpdate{ipc::AvailableUpdate{"2.1.0", "Fixes", "https://x/y"}});
  EXPECT_EQ(update.value->release_notes, "Fixes");
  EXPECT_EQ(update.value->download_url, "https://x/y");
  EXPECT_FALSE(event_of<node_event::AvailableUpdate>(p::AvailableUpdate{}).value);

  EXPECT_TRUE(event_of<node_event::Elevation>(p::Elevation{true}).value.elevated);
}

}  // namespace
}  // namespace quillmere::configurator_kit
