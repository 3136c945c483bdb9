// Frames written by the service's own encoders, for the kit's tests to decode.

#include "golden_frames.hpp"

#include "quillmere/ipc/codec.hpp"

namespace quillmere::configurator_kit::golden {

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

}  // namespace quillmere::configurator_kit::golden
