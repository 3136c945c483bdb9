#pragma once
// What the service writes on the pipe: the reply to a request (NodeResponse), a pushed change
// (IpcEvent), the failure record of every failed request (IpcFailure), the payloads of both, and
// the frame around them (NodeFrame).
//
// NodeResponse, IpcEvent, the Mesh phase and the join status are written {"type":name,"data":
// data}, a kind without data as {"type":name} alone; every record writes every key in its listed
// order. docs/pipe.md gives the forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmere/base/record.hpp"
#include "quillmere/base/socket_addr.hpp"
#include "quillmere/domain/clipboard.hpp"
#include "quillmere/domain/layout.hpp"
#include "quillmere/domain/node_config.hpp"
#include "quillmere/ipc/detail/variant_records.hpp"
#include "quillmere/ipc/portal_catalogue.hpp"
#include "quillmere/ipc/settings.hpp"
#include "quillmere/protocol/registers.hpp"

namespace quillmere::base::json {
class JsonWriter;
}

namespace quillmere::ipc {

// ---- failures

// The kind of a failure, as a snake_case code on the pipe.
enum class IpcFailureCode : std::uint8_t {
  other = 0,
  permission_denied = 1,
  invalid_address = 2,
  host_not_found = 3,
  mesh_stopped = 4,
  already_in_mesh = 5,
  discovery_lost = 6,
  join_unreachable = 7,
  join_rejected = 8,
  join_expired = 9,
  join_name_conflict = 10,
  join_failed = 11,
  join_request_ended = 12,
  removal_failed = 13,
  screen_active = 14,
  screen_not_found = 15,
  portal_not_found = 16,
  portal_unavailable = 17,
  elevation_required = 18,
  unsupported = 19,
};
constexpr auto describe(base::record::Tag<IpcFailureCode>) {
  using C = IpcFailureCode;
  return base::record::enumeration<C>(
      base::record::unit("other", C::other),
      base::record::unit("permission_denied", C::permission_denied),
      base::record::unit("invalid_address", C::invalid_address),
      base::record::unit("host_not_found", C::host_not_found),
      base::record::unit("mesh_stopped", C::mesh_stopped),
      base::record::unit("already_in_mesh", C::already_in_mesh),
      base::record::unit("discovery_lost", C::discovery_lost),
      base::record::unit("join_unreachable", C::join_unreachable),
      base::record::unit("join_rejected", C::join_rejected),
      base::record::unit("join_expired", C::join_expired),
      base::record::unit("join_name_conflict", C::join_name_conflict),
      base::record::unit("join_failed", C::join_failed),
      base::record::unit("join_request_ended", C::join_request_ended),
      base::record::unit("removal_failed", C::removal_failed),
      base::record::unit("screen_active", C::screen_active),
      base::record::unit("screen_not_found", C::screen_not_found),
      base::record::unit("portal_not_found", C::portal_not_found),
      base::record::unit("portal_unavailable", C::portal_unavailable),
      base::record::unit("elevation_required", C::elevation_required),
      base::record::unit("unsupported", C::unsupported));
}

// A failure reported on the pipe: its code and its English text for people.
struct IpcFailure {
  IpcFailureCode code = IpcFailureCode::other;
  std::string detail;
  bool operator==(const IpcFailure&) const = default;
};
constexpr auto describe(base::record::Tag<IpcFailure>) {
  return base::record::fields<IpcFailure>("IpcFailure",
                                          base::record::required("code", &IpcFailure::code),
                                          base::record::required("detail", &IpcFailure::detail));
}

// ---- the Node's status

// Whether this Node may capture input (the accessibility permission), and whether it does.
enum class Accessibility : std::uint8_t { granted = 0, missing = 1, unknown = 2, not_required = 3 };
constexpr auto describe(base::record::Tag<Accessibility>) {
  using A = Accessibility;
  return base::record::enumeration<A>(base::record::unit("granted", A::granted),
                                      base::record::unit("missing", A::missing),
                                      base::record::unit("unknown", A::unknown),
                                      base::record::unit("not_required", A::not_required));
}

struct CaptureStatus {
  Accessibility accessibility = Accessibility::unknown;
  bool active = false;
  bool operator==(const CaptureStatus&) const = default;
};
constexpr auto describe(base::record::Tag<CaptureStatus>) {
  return base::record::fields<CaptureStatus>(
      "CaptureStatus", base::record::required("accessibility", &CaptureStatus::accessibility),
      base::record::required("active", &CaptureStatus::active));
}

// Where the Node's Mesh is: stopped, listening alone, connected to members, or ended.
namespace mesh_phase {
struct Stopped {
  bool operator==(const Stopped&) const = default;
};
constexpr auto describe(base::record::Tag<Stopped>) {
  return base::record::fields<Stopped>("Stopped");
}
struct Listening {
  bool operator==(const Listening&) const = default;
};
constexpr auto describe(base::record::Tag<Listening>) {
  return base::record::fields<Listening>("Listening");
}
struct Connected {
  std::vector<std::string> members;
  bool operator==(const Connected&) const = default;
};
constexpr auto describe(base::record::Tag<Connected>) {
  return base::record::fields<Connected>("Connected",
                                         base::record::required("members", &Connected::members));
}
struct Ended {
  std::string reason;
  bool operator==(const Ended&) const = default;
};
constexpr auto describe(base::record::Tag<Ended>) {
  return base::record::fields<Ended>("Ended", base::record::required("reason", &Ended::reason))
      .transparent();
}
}  // namespace mesh_phase

using MeshPhase = std::variant<mesh_phase::Stopped, mesh_phase::Listening, mesh_phase::Connected,
                               mesh_phase::Ended>;
namespace mesh_phase {
constexpr auto describe(base::record::Tag<MeshPhase>) {
  return base::record::sum<MeshPhase>(base::record::adjacently_tagged("MeshPhase"));
}
}  // namespace mesh_phase

// The keyboard-layout toggle as the status shows it.
struct LayoutToggleView {
  std::optional<domain::Chord> override_chord;
  std::optional<domain::Chord> detected;
  std::optional<domain::Chord> effective;
  bool operator==(const LayoutToggleView&) const = default;
};
constexpr auto describe(base::record::Tag<LayoutToggleView>) {
  return base::record::fields<LayoutToggleView>(
      "LayoutToggleView",
      base::record::optional("override_chord", &LayoutToggleView::override_chord),
      base::record::optional("detected", &LayoutToggleView::detected),
      base::record::optional("effective", &LayoutToggleView::effective));
}

// This Node's outgoing join attempt.
namespace join_status {
struct Waiting {
  std::string member;
  base::SocketAddr address;
  std::string code;
  std::uint64_t expires_in_secs = 0;
  bool operator==(const Waiting&) const = default;
};
constexpr auto describe(base::record::Tag<Waiting>) {
  return base::record::fields<Waiting>(
      "Waiting", base::record::required("member", &Waiting::member),
      base::record::required("address", &Waiting::address),
      base::record::required("code", &Waiting::code),
      base::record::required("expires_in_secs", &Waiting::expires_in_secs));
}
struct Joined {
  std::string member;
  bool operator==(const Joined&) const = default;
};
constexpr auto describe(base::record::Tag<Joined>) {
  return base::record::fields<Joined>("Joined", base::record::required("member", &Joined::member));
}
struct Failed {
  base::SocketAddr address;
  IpcFailure reason;
  bool operator==(const Failed&) const = default;
};
constexpr auto describe(base::record::Tag<Failed>) {
  return base::record::fields<Failed>("Failed", base::record::required("address", &Failed::address),
                                      base::record::required("reason", &Failed::reason));
}
}  // namespace join_status

using JoinStatus = std::variant<join_status::Waiting, join_status::Joined, join_status::Failed>;
namespace join_status {
constexpr auto describe(base::record::Tag<JoinStatus>) {
  return base::record::sum<JoinStatus>(base::record::adjacently_tagged("JoinStatus"));
}
}  // namespace join_status

struct ConfiguratorStatus {
  std::string node_id;
  std::optional<std::string> input_source;
  std::optional<std::string> focus_node;
  CaptureStatus capture;
  bool mesh_running = false;
  bool paired = false;
  MeshPhase mesh_phase;
  std::optional<base::SocketAddr> listen_addr;
  bool mdns_enabled = false;
  bool mdns_active = false;
  LayoutToggleView layout_toggle;
  std::optional<std::string> message;
  std::optional<std::string> arrangement_message;
  std::optional<domain::ClipboardOutcome> clipboard_outcome;
  std::optional<JoinStatus> join;
  bool operator==(const ConfiguratorStatus&) const = default;
};
constexpr auto describe(base::record::Tag<ConfiguratorStatus>) {
  using S = ConfiguratorStatus;
  return base::record::fields<S>(
      "ConfiguratorStatus", base::record::required("node_id", &S::node_id),
      base::record::optional("input_source", &S::input_source),
      base::record::optional("focus_node", &S::focus_node),
      base::record::required("capture", &S::capture),
      base::record::required("mesh_running", &S::mesh_running),
      base::record::required("paired", &S::paired),
      base::record::required("mesh_phase", &S::mesh_phase),
      base::record::optional("listen_addr", &S::listen_addr),
      base::record::required("mdns_enabled", &S::mdns_enabled),
      base::record::required("mdns_active", &S::mdns_active),
      base::record::required("layout_toggle", &S::layout_toggle),
      base::record::optional("message", &S::message),
      base::record::optional("arrangement_message", &S::arrangement_message),
      base::record::optional("clipboard_outcome", &S::clipboard_outcome),
      base::record::optional("join", &S::join));
}

// ---- membership, joining, discovery

// One pending incoming join request.
struct JoinRequestStatus {
  std::uint64_t id = 0;
  std::string node_id;
  std::string display_name;
  std::string fingerprint;
  base::SocketAddr address;
  std::string code;
  std::uint64_t expires_in_secs = 0;
  bool operator==(const JoinRequestStatus&) const = default;
};
constexpr auto describe(base::record::Tag<JoinRequestStatus>) {
  using J = JoinRequestStatus;
  return base::record::fields<J>("JoinRequestStatus", base::record::required("id", &J::id),
                                 base::record::required("node_id", &J::node_id),
                                 base::record::required("display_name", &J::display_name),
                                 base::record::required("fingerprint", &J::fingerprint),
                                 base::record::required("address", &J::address),
                                 base::record::required("code", &J::code),
                                 base::record::required("expires_in_secs", &J::expires_in_secs));
}

// One Group member.
struct MemberStatus {
  std::string node_id;
  std::string display_name;
  std::string fingerprint;
  std::vector<base::SocketAddr> addresses;
  bool online = false;
  bool accepts_input = false;
  bool this_node = false;
  std::optional<std::string> model;
  std::optional<std::string> os;
  bool operator==(const MemberStatus&) const = default;
};
constexpr auto describe(base::record::Tag<MemberStatus>) {
  using M = MemberStatus;
  return base::record::fields<M>("MemberStatus", base::record::required("node_id", &M::node_id),
                                 base::record::required("display_name", &M::display_name),
                                 base::record::required("fingerprint", &M::fingerprint),
                                 base::record::required("addresses", &M::addresses),
                                 base::record::required("online", &M::online),
                                 base::record::required("accepts_input", &M::accepts_input),
                                 base::record::required("this_node", &M::this_node),
                                 base::record::optional("model", &M::model),
                                 base::record::optional("os", &M::os));
}

// The member count of a discovered Node's Group: held as the 64-bit count discovery gives,
// written saturated to 2147483647, since the Configurator reads a 32-bit signed number and a
// larger one (a LAN announcement may claim any size) would fail its whole read of the list.
struct MeshSize {
  std::uint64_t members = 0;
  bool operator==(const MeshSize&) const = default;
};
void write_json(base::json::JsonWriter& w, const MeshSize& size);

// One Node found on the LAN.
struct DiscoveredNode {
  std::string node_id;
  std::string display_name;
  std::vector<base::SocketAddr> addresses;
  MeshSize mesh_size;
  bool alone = false;
  bool operator==(const DiscoveredNode&) const = default;
};
constexpr auto describe(base::record::Tag<DiscoveredNode>) {
  using D = DiscoveredNode;
  return base::record::fields<D>("DiscoveredNode", base::record::required("node_id", &D::node_id),
                                 base::record::required("display_name", &D::display_name),
                                 base::record::required("addresses", &D::addresses),
                                 base::record::required("mesh_size", &D::mesh_size),
                                 base::record::required("alone", &D::alone));
}

// ---- the Layout canvas

// A Screen of the canvas and whether it is part of the current Layout.
struct ConfiguratorScreen {
  domain::Screen screen;
  bool active = false;
  bool operator==(const ConfiguratorScreen&) const = default;
};
constexpr auto describe(base::record::Tag<ConfiguratorScreen>) {
  return base::record::fields<ConfiguratorScreen>(
      "ConfiguratorScreen", base::record::required("screen", &ConfiguratorScreen::screen),
      base::record::required("active", &ConfiguratorScreen::active));
}

struct ConfiguratorTopology {
  std::uint64_t revision = 0;
  std::vector<ConfiguratorScreen> screens;
  bool operator==(const ConfiguratorTopology&) const = default;
};
constexpr auto describe(base::record::Tag<ConfiguratorTopology>) {
  return base::record::fields<ConfiguratorTopology>(
      "ConfiguratorTopology", base::record::required("revision", &ConfiguratorTopology::revision),
      base::record::required("screens", &ConfiguratorTopology::screens));
}

// ---- replies and events

// The kinds of NodeResponse and IpcEvent, one record each, named as on the pipe. A kind that
// carries one payload is a transparent record of it.
namespace payload {

QM_IPC_UNIT_RECORD(Ok)
QM_IPC_UNIT_RECORD(Pong)
QM_IPC_VALUE_RECORD(Error, IpcFailure, failure)
QM_IPC_VALUE_RECORD(Status, ConfiguratorStatus, status)
QM_IPC_VALUE_RECORD(NodeConfig, quillmere::domain::NodeConfig, config)
QM_IPC_VALUE_RECORD(MeshSettings, protocol::registers::MeshSettings, settings)
QM_IPC_VALUE_RECORD(Topology, ConfiguratorTopology, topology)
QM_IPC_VALUE_RECORD(Members, std::vector<MemberStatus>, members)
QM_IPC_VALUE_RECORD(Join, JoinStatus, join)
QM_IPC_VALUE_RECORD(JoinRequests, std::vector<JoinRequestStatus>, requests)
QM_IPC_VALUE_RECORD(DiscoveredNodes, std::vector<DiscoveredNode>, nodes)
// null when the link names no waiting request
QM_IPC_VALUE_RECORD(OpenedJoinRequest, std::optional<JoinRequestStatus>, request)
QM_IPC_VALUE_RECORD(ElevationNonce, std::string, nonce)
QM_IPC_VALUE_RECORD(NetworkAccess, NetworkAccessStatus, access)
QM_IPC_VALUE_RECORD(PortalProgram, PortalPreviewProgram, program)
QM_IPC_VALUE_RECORD(PortalCatalogue, PortalCatalogueState, catalogue)
// null when no update is offered
QM_IPC_VALUE_RECORD(AvailableUpdate, std::optional<ipc::AvailableUpdate>, update)

// Whether the connection's session is elevated: {"elevated":true}.
struct Elevation {
  bool elevated = false;
  bool operator==(const Elevation&) const = default;
};
constexpr auto describe(base::record::Tag<Elevation>) {
  return base::record::fields<Elevation>("Elevation",
                                         base::record::required("elevated", &Elevation::elevated));
}

}  // namespace payload

// The reply to a request, in the order of its kinds.
using NodeResponse =
    std::variant<payload::Ok, payload::Pong, payload::Error, payload::Status, payload::NodeConfig,
                 payload::MeshSettings, payload::Topology, payload::Members, payload::Join,
                 payload::JoinRequests, payload::DiscoveredNodes, payload::OpenedJoinRequest,
                 payload::ElevationNonce, payload::NetworkAccess, payload::PortalProgram>;

// A change pushed to a subscribed connection, in the order of its kinds.
using IpcEvent = std::variant<payload::Status, payload::Members, payload::JoinRequests,
                              payload::DiscoveredNodes, payload::Topology, payload::MeshSettings,
                              payload::NodeConfig, payload::NetworkAccess, payload::PortalCatalogue,
                              payload::AvailableUpdate, payload::Elevation>;

namespace payload {
constexpr auto describe(base::record::Tag<NodeResponse>) {
  return base::record::sum<NodeResponse>(base::record::adjacently_tagged("NodeResponse"));
}
constexpr auto describe(base::record::Tag<IpcEvent>) {
  return base::record::sum<IpcEvent>(base::record::adjacently_tagged("IpcEvent"));
}
// Their compact JSON, made once in this library (found beside the kinds' records).
void write_json(base::json::JsonWriter& w, const NodeResponse& response);
void write_json(base::json::JsonWriter& w, const IpcEvent& event);
}  // namespace payload

// A reply: {"id":id,"response":response}.
struct ReplyFrame {
  std::uint64_t id = 0;
  NodeResponse response;
  bool operator==(const ReplyFrame&) const = default;
};
constexpr auto describe(base::record::Tag<ReplyFrame>) {
  return base::record::fields<ReplyFrame>(
      "ReplyFrame", base::record::required("id", &ReplyFrame::id),
      base::record::required("response", &ReplyFrame::response));
}

// A pushed change: {"event":event}.
struct EventFrame {
  IpcEvent event;
  bool operator==(const EventFrame&) const = default;
};
constexpr auto describe(base::record::Tag<EventFrame>) {
  return base::record::fields<EventFrame>("EventFrame",
                                          base::record::required("event", &EventFrame::event));
}

// The body of every frame the service sends: a reply or an event, each written as its own
// object.
struct NodeFrame {
  std::variant<ReplyFrame, EventFrame> frame;
  bool operator==(const NodeFrame&) const = default;

  static NodeFrame reply(std::uint64_t id, NodeResponse response) {
    return {ReplyFrame{id, std::move(response)}};
  }
  static NodeFrame event(IpcEvent event) { return {EventFrame{std::move(event)}}; }
};
void write_json(base::json::JsonWriter& w, const NodeFrame& frame);

}  // namespace quillmere::ipc
