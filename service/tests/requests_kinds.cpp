#include "requests_kinds.hpp"

#include "quillmere/domain/layout.hpp"
#include "quillmere/mesh/testing/connections_support.hpp"

namespace quillmere::service::testing {
namespace {

namespace r = ipc::request;
using mesh::testing::local;

constexpr const char* start_to_join = "Error mesh_stopped: Start the Node to join a Mesh";
constexpr const char* no_package =
    "Error other: This Node has no usable package for the Portal \"nope\"";
constexpr const char* not_in_topology = "Error other: The Screen is no longer in the Topology";

}  // namespace

std::vector<Case> all_kinds() {
  domain::Topology empty;
  return {
      {"Ping", r::Ping{}, "Pong", nullptr},
      {"Subscribe", r::Subscribe{}, connection_kind, nullptr},
      {"GetStatus", r::GetStatus{}, "Status", nullptr},
      {"GetNodeConfig", r::GetNodeConfig{}, "NodeConfig", nullptr},
      {"SetListenAddress", r::SetListenAddress{local(4100)}, "Ok", nullptr},
      {"SetLanDiscovery", r::SetLanDiscovery{false}, "Ok", nullptr},
      {"SetCrashReporting", r::SetCrashReporting{true}, "Ok", nullptr},
      {"SetLayoutToggleOverride", r::SetLayoutToggleOverride{domain::Chord{30, 2}}, "Ok", nullptr},
      {"GetMeshSettings", r::GetMeshSettings{}, "MeshSettings", nullptr},
      {"SetClipboardSharing", r::SetClipboardSharing{{false, false}}, "Ok", nullptr},
      {"SetHopSettings", r::SetHopSettings{900, true, false, true, false}, "Ok", nullptr},
      {"SetPortalChoice", r::SetPortalChoice{domain::PortalChoiceMode::same, "spiral"}, "Ok",
       nullptr},
      {"SetFavourite", r::SetFavourite{"spiral", true}, "Ok", nullptr},
      {"EditPalettes", r::EditPalettes{"nope", domain::PaletteEdit{}}, no_package, nullptr},
      {"SetPortalStyle", r::SetPortalStyle{"nope", {}}, no_package, nullptr},
      {"ResetPortalStyle", r::ResetPortalStyle{"spiral"}, "Ok", nullptr},
      {"ReloadPortals", r::ReloadPortals{}, "Ok", nullptr},
      {"GetPortalProgram", r::GetPortalProgram{"nope"},
       "Error portal_not_found: No local package has this Portal key", nullptr},
      {"GetTopology", r::GetTopology{}, "Topology", nullptr},
      {"SetTopology", r::SetTopology{empty}, "Ok", nullptr},
      {"ArrangeScreen", r::ArrangeScreen{{"s", {}}}, "Error other: The Screen is no longer active",
       nullptr},
      {"ResizeScreen", r::ResizeScreen{{"s", {}, {}}}, not_in_topology, nullptr},
      {"ResetScreenSize", r::ResetScreenSize{"s"}, not_in_topology, nullptr},
      {"ForgetScreen", r::ForgetScreen{"gone"},
       "Error screen_not_found: The Screen is no longer in the Topology", nullptr},
      {"MoveNode", r::MoveNode{"desk", {10, 0}}, "Ok", nullptr},
      {"SetCrossingPreview", r::SetCrossingPreview{}, connection_kind, nullptr},
      {"StartMesh", r::StartMesh{}, "Ok", nullptr},
      {"StopMesh", r::StopMesh{}, "Ok", nullptr},
      {"ListMembers", r::ListMembers{}, "Members", nullptr},
      {"RemoveMember", r::RemoveMember{"nobody"},
       "Error removal_failed: nobody is not a member of this Mesh", nullptr},
      {"LeaveMesh", r::LeaveMesh{},
       "Error removal_failed: Start the Node so the other members learn that it leaves", "Ok"},
      {"JoinMesh", r::JoinMesh{"not an address!"},
       "Error invalid_address: Enter a valid hostname or IP address and optional port", nullptr},
      {"CancelJoin", r::CancelJoin{}, "Ok", nullptr},
      {"ListJoinRequests", r::ListJoinRequests{}, "JoinRequests", nullptr},
      {"ApproveJoin", r::ApproveJoin{7}, start_to_join,
       "Error join_request_ended: The join request expired or was withdrawn"},
      {"RejectJoin", r::RejectJoin{7}, start_to_join,
       "Error join_request_ended: The join request expired or was withdrawn"},
      {"ListDiscoveredNodes", r::ListDiscoveredNodes{}, "DiscoveredNodes", nullptr},
      {"JoinDiscoveredNode", r::JoinDiscoveredNode{"far"}, start_to_join,
       "Error discovery_lost: far is no longer visible on the LAN"},
      {"OpenJoinRequest", r::OpenJoinRequest{1, "00"}, "OpenedJoinRequest", nullptr},
      {"RequestElevation", r::RequestElevation{}, connection_kind, nullptr},
      {"GrantElevation", r::GrantElevation{"n"}, connection_kind, nullptr},
      {"GrantAuthorizedElevation", r::GrantAuthorizedElevation{"n", "a"}, connection_kind, nullptr},
      {"DropElevation", r::DropElevation{}, connection_kind, nullptr},
      {"GetNetworkAccess", r::GetNetworkAccess{}, "NetworkAccess", nullptr},
      {"SetNetworkAccess", r::SetNetworkAccess{{true, true}},
       "Error unsupported: This Node does not manage the firewall", nullptr},
      {"RemoveNode", r::RemoveNode{}, "Ok", nullptr},
  };
}

// Puts the Node of the service in the state the case needs.

}  // namespace quillmere::service::testing
