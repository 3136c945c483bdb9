// Frames written by the service's own writers (the ipc library), decoded by the kit: a change of
// either side's form fails here.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/configurator_kit/frame.hpp"
#include "quillmere/configurator_kit/json_forms.hpp"
#include "quillmere/ipc/codec.hpp"

namespace quillmere::configurator_kit {
namespace {

namespace p = ipc::payload;
using base::SocketAddr;

// The body of the frame the service writes, after its length prefix has been checked.
std::string service_body(const ipc::NodeFrame& frame) {
  auto bytes = ipc::codec::encode_frame(frame);
  EXPECT_TRUE(bytes.has_value());
  if (!bytes || bytes->size() < 4) return {};
  const std::uint32_t length =
      static_cast<std::uint32_t>((*bytes)[0]) | static_cast<std::uint32_t>((*bytes)[1]) << 8 |
      static_cast<std::uint32_t>((*bytes)[2]) << 16 | static_cast<std::uint32_t>((*bytes)[3]) << 24;
  EXPECT_EQ(length, bytes->size() - 4);
  return std::string(bytes->begin() + 4, bytes->end());
}

template <class Kind>
Kind event_of(const ipc::IpcEvent& event) {
  const std::string body = service_body(ipc::NodeFrame::event(event));
  auto frame = NodeFrame::decode(body);
  EXPECT_TRUE(frame) << body << ": " << (frame ? "" : frame.error().message);
  if (!frame) return Kind{};
  const auto* e = std::get_if<node_frame::Event>(&frame->value);
  EXPECT_NE(e, nullptr) << body;
  const Kind* kind = e ? std::get_if<Kind>(&e->value) : nullptr;
  EXPECT_NE(kind, nullptr) << body;
  return kind ? *kind : Kind{};
}

NodeResponse response_of(std::uint64_t id, const ipc::NodeResponse& response) {
  const std::string body = service_body(ipc::NodeFrame::reply(id, response));
  auto frame = NodeFrame::decode(body);
  EXPECT_TRUE(frame) << body;
  if (!frame) return {};
  const auto* r = std::get_if<node_frame::Response>(&frame->value);
  EXPECT_NE(r, nullptr) << "undecodable: " << body;
  if (!r) return {};
  EXPECT_EQ(r->id, id);
  return r->value;
}

domain::Screen service_screen() {
  domain::Screen s = domain::Screen::new_assumed("alpha", 10, 20);
  s.reported_size = domain::SizeMm{527, 296};
  s.size_source = domain::SizeSource::Reported;
  s.pixel_width = 2560;
  s.pixel_height = 1440;
  s.scale_factor = 1.5;
  s.system = domain::SystemDisplay{
      domain::DesktopRect{0, 0, 2560, 1440}, {domain::DisplayMember{"m1", "Monitor"}}, true};
  return s;
}

ipc::ConfiguratorTopology service_topology() {
  return ipc::ConfiguratorTopology{7, {ipc::ConfiguratorScreen{service_screen(), true}}};
}

ipc::ConfiguratorStatus service_status() {
  ipc::ConfiguratorStatus s;
  s.node_id = "alpha";
  s.input_source = "alpha";
  s.capture = {ipc::Accessibility::not_required, true};
  s.mesh_running = true;
  s.paired = true;
  s.mesh_phase = ipc::mesh_phase::Connected{{"bravo"}};
  s.listen_addr = SocketAddr::v4({0, 0, 0, 0}, 9240);
  s.mdns_enabled = true;
  s.layout_toggle.detected = domain::Chord{44, 8};
  s.message = "Node listening for members";
  s.join = ipc::join_status::Waiting{"bravo", SocketAddr::v4({10, 0, 0, 6}, 9240), "482913", 120};
  return s;
}

ipc::NetworkAccessStatus service_network_access() {
  ipc::NetworkAccessStatus n;
  n.computer_name = "desk";
  n.local_name = "desk.local";
  n.setting = domain::NetworkAccessSetting{true, false};
  n.managed = true;
  n.managed_elsewhere = true;
  n.networks = {
      ipc::NetworkStatus{"eth0",
                         "Home",
                         ipc::NetworkProfile::private_network,
                         {ipc::Ipv4Address{{10, 0, 0, 5}}},
                         ipc::InboundAccess::allowed},
      ipc::NetworkStatus{
          "wlan0", std::nullopt, std::nullopt, {}, ipc::InboundAccess::blocked_by_setting}};
  n.apply_error = "The firewall refused the rule";
  return n;
}

ipc::PortalDeclaration service_declaration() {
  ipc::PortalDeclaration d;
  d.style = {ipc::PortalSlider{"speed", "Speed", "%", 0, 200, 150.0}};
  d.slots = {ipc::PortalSlot{"glow", "Glow"}};
  d.palettes = {ipc::DeclaredPalette{"Warm", {{"glow", {255, 128, 0}}}}};
  return d;
}

ipc::PortalCatalogueState service_catalogue() {
  ipc::PortalCatalogueState c;
  ipc::PortalOption spiral;
  spiral.key = "spiral";
  spiral.name = "Spiral";
  spiral.version = "1.0.0";
  spiral.interface_version = 2;
  spiral.usable = true;
  spiral.in_use = true;
  spiral.declaration = service_declaration();
  ipc::PortalOption skipped;
  skipped.key = "broken";
  skipped.source = ipc::PortalPackageSource::user;
  skipped.skipped_reason = "The package is damaged";
  c.portals = {spiral, skipped};
  c.choice.mode = domain::PortalChoiceMode::random_favourite;
  c.choice.favourites = {"spiral"};
  domain::PortalSettings settings;
  settings.style = {{"speed", 120.5}};
  settings.palette = "Warm";
  settings.palette_edits = {{"Warm", {{"glow", {1, 2, 3}}}}};
  settings.user_palettes = {domain::UserPalette{"Mine", {{"glow", {4, 5, 6}}}}};
  c.settings = {{"spiral", settings}};
  return c;
}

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

  ipc::DiscoveredNode found{"charlie", "Charlie", {SocketAddr::v4({10, 0, 0, 7}, 9240)}, 3, false};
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

TEST(GoldenFrames, EveryAnswerKind) {
  EXPECT_TRUE(response_of(1, p::Ok{}).is_ok());
  EXPECT_EQ(response_of(2, p::Pong{}).type, "Pong");

  auto error = response_of(3, p::Error{{ipc::IpcFailureCode::elevation_required,
                                        "This action needs an elevated session"}});
  EXPECT_EQ(error.failure->code, "elevation_required");
  EXPECT_EQ(error.failure->detail, "This action needs an elevated session");

  EXPECT_EQ(response_of(4, p::Topology{service_topology()}).topology->revision, 7u);
  auto network = response_of(5, p::NetworkAccess{service_network_access()});
  EXPECT_EQ(network.network_access->computer_name, "desk");

  ipc::PortalPreviewProgram program;
  program.backend = ipc::PortalProgramBackend::d3d11;
  program.interface_version = 2;
  program.declaration = service_declaration();
  program.window.depth = 120;
  program.window.curves.fade_in = ipc::PreviewCurve::ease_in;
  program.code.bytes = {0, 1, 2, 250};
  auto preview = response_of(6, p::PortalProgram{program}).portal_program;
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->backend, PortalProgramBackend::D3d11);
  EXPECT_EQ(preview->window->depth, 120);
  EXPECT_EQ(preview->window->flash_depth, 1);
  EXPECT_EQ(preview->window->curves->fade_in, PreviewCurve::EaseIn);
  EXPECT_EQ(std::vector<std::uint8_t>(preview->code.bytes().begin(), preview->code.bytes().end()),
            (std::vector<std::uint8_t>{0, 1, 2, 250}));
  // The service writes whole floats with a fraction part (150.0); the kit's own text of the same
  // declaration, which keys its preview cache, is the shortest one.
  EXPECT_EQ(
      *json_forms::write_text<PortalDeclaration>(preview->declaration),
      R"({"style":[{"key":"speed","label":"Speed","unit":"%","min":0,"max":200,"default":150}],)"
      R"("slots":[{"key":"glow","label":"Glow"}],"palettes":[{"name":"Warm","colors":)"
      R"({"glow":[255,128,0]}}]})");

  // The kinds the kit keeps as data, read through their own forms by whoever asked.
  auto nonce = response_of(7, p::ElevationNonce{"0123456789abcdef0123456789abcdef"});
  EXPECT_EQ(*nonce.data->as_string(), "0123456789abcdef0123456789abcdef");
  auto opened = response_of(
      8, p::OpenedJoinRequest{ipc::JoinRequestStatus{
             9, "bravo", "Bravo", "3f0c", SocketAddr::v4({10, 0, 0, 6}, 9241), "482913", 60}});
  auto opened_request = json_forms::read<JoinRequestStatus>(*opened.data);
  ASSERT_TRUE(opened_request && *opened_request);
  EXPECT_EQ((*opened_request)->id, 9u);
  EXPECT_TRUE(response_of(9, p::OpenedJoinRequest{}).data->is_null());
  auto members = response_of(10, p::Members{});
  EXPECT_TRUE(json_forms::read<SharedList<MemberStatus>>(*members.data));
  for (const ipc::NodeResponse& kind :
       {ipc::NodeResponse(p::Status{service_status()}), ipc::NodeResponse(p::NodeConfig{}),
        ipc::NodeResponse(p::MeshSettings{}), ipc::NodeResponse(p::JoinRequests{}),
        ipc::NodeResponse(p::DiscoveredNodes{}),
        ipc::NodeResponse(p::Join{ipc::join_status::Joined{"bravo"}})}) {
    EXPECT_TRUE(response_of(11, kind).data);
  }
}

TEST(GoldenFrames, FramesTheKitDoesNotTakeAsTheyCome) {
  // An answer whose data does not read fails only that request.
  auto undecodable = NodeFrame::decode(R"({"id":4,"response":{"type":"Topology","data":null}})");
  ASSERT_TRUE(undecodable);
  EXPECT_EQ(std::get<node_frame::UndecodableResponse>(undecodable->value).id, 4u);

  struct Case {
    const char* name;
    const char* body;
    DecodeError::Kind kind;
  };
  const Case dropped[] = {
      {"not_json", "{", DecodeError::Kind::Decode},
      {"empty", "", DecodeError::Kind::Decode},
      {"neither", R"({"id":1})", DecodeError::Kind::Decode},
      {"id_not_u64", R"({"id":-1,"response":{"type":"Ok"}})", DecodeError::Kind::Format},
      {"status_without_data", R"({"event":{"type":"Status"}})", DecodeError::Kind::MissingKey},
      {"update_without_data", R"({"event":{"type":"AvailableUpdate"}})",
       DecodeError::Kind::MissingKey},
      {"members_null", R"({"event":{"type":"Members","data":null}})", DecodeError::Kind::Decode},
      {"type_number", R"({"event":{"type":5}})", DecodeError::Kind::WrongKind},
  };
  for (const auto& c : dropped) {
    auto frame = NodeFrame::decode(c.body);
    ASSERT_FALSE(frame) << c.name;
    EXPECT_EQ(frame.error().kind, c.kind) << c.name << ": " << frame.error().message;
  }

  // A network report of the wrong shape changes nothing: an event of unknown kind.
  auto odd = NodeFrame::decode(R"({"event":{"type":"NetworkAccess","data":{"managed":1}}})");
  ASSERT_TRUE(odd);
  const auto& other = std::get<node_event::Other>(std::get<node_frame::Event>(odd->value).value);
  EXPECT_EQ(other.type, "NetworkAccess");
  ASSERT_TRUE(other.data);
  EXPECT_TRUE(other.data->as_object());
  auto unknown = NodeFrame::decode(R"({"event":{"type":"Later","data":[1]}})");
  EXPECT_EQ(std::get<node_event::Other>(std::get<node_frame::Event>(unknown->value).value).type,
            "Later");
  auto update = NodeFrame::decode(R"({"event":{"type":"AvailableUpdate","data":null}})");
  EXPECT_FALSE(
      std::get<node_event::AvailableUpdate>(std::get<node_frame::Event>(update->value).value)
          .value);
}

}  // namespace
}  // namespace quillmere::configurator_kit
