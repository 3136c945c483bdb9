#pragma once
// The Node's status as the Status event carries it, the offered update, and the Node model's
// snapshot of everything the service reported.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quillmere/base/json_fwd.hpp"
#include "quillmere/configurator_kit/group_records.hpp"
#include "quillmere/configurator_kit/network_records.hpp"
#include "quillmere/configurator_kit/portal_records.hpp"
#include "quillmere/configurator_kit/settings_records.hpp"
#include "quillmere/configurator_kit/values.hpp"

namespace quillmere::configurator_kit {

// Whether input capture has the access it needs. Read from "granted", "missing" and
// "not_required"; any other text, and null, is Unknown.
enum class Accessibility : std::uint8_t { Granted = 0, Missing = 1, Unknown = 2, NotRequired = 3 };
constexpr auto wire_form(base::record::Tag<Accessibility>) {
  return WireForm<Accessibility, 4>{{"granted", "missing", "unknown", "not_required"}};
}

struct CaptureStatus {
  Accessibility accessibility = Accessibility::Unknown;
  bool active = false;
};
constexpr auto describe(base::record::Tag<CaptureStatus>) {
  return object<CaptureStatus>("CaptureStatus",
                               member("accessibility", &CaptureStatus::accessibility),
                               member("active", &CaptureStatus::active));
}

enum class MeshPhaseKind : std::uint8_t { Stopped = 0, Listening = 1, Connected = 2, Ended = 3 };
constexpr auto wire_form(base::record::Tag<MeshPhaseKind>) {
  return WireForm<MeshPhaseKind, 4>{{"Stopped", "Listening", "Connected", "Ended"}};
}

// The phase of the Mesh. The kinds other than Connected share one empty member list.
struct MeshPhase {
  MeshPhaseKind kind = MeshPhaseKind::Stopped;
  SharedList<std::string> members;  // Connected: the members in wire order
  Text reason;                      // Ended: why the Mesh ended
};
constexpr auto describe(base::record::Tag<MeshPhase>) {
  return object<MeshPhase>("MeshPhase", member("kind", &MeshPhase::kind),
                           member("members", &MeshPhase::members),
                           member("reason", &MeshPhase::reason));
}

enum class JoinKind : std::uint8_t { Waiting = 0, Joined = 1, Failed = 2 };
constexpr auto wire_form(base::record::Tag<JoinKind>) {
  return WireForm<JoinKind, 3>{{"Waiting", "Joined", "Failed"}};
}

// This Node's own attempt to join another Group; the members a kind does not use are absent.
struct JoinStatus {
  JoinKind kind = JoinKind::Waiting;
  Text member;                        // Waiting, Joined: the member asked
  Text address;                       // Waiting, Failed: the address dialled
  Text code;                          // Waiting: the verification code to compare
  std::uint64_t expires_in_secs = 0;  // Waiting
  std::optional<IpcFailure> reason;   // Failed
};
constexpr auto describe(base::record::Tag<JoinStatus>) {
  using J = JoinStatus;
  return object<J>("JoinStatus", member("kind", &J::kind), member("member", &J::member),
                   member("address", &J::address), member("code", &J::code),
                   member("expires_in_secs", &J::expires_in_secs), member("reason", &J::reason));
}

// The data of one Status event.
struct ConfiguratorStatus {
  std::string node_id;  // empty when the service sends null
  Text input_source;    // the Node whose keyboard and pointer are in use
  Text focus_node;      // the Node that receives input
  CaptureStatus capture;
  bool mesh_running = false;
  bool paired = false;
  MeshPhase mesh_phase;
  Text listen_address;  // "listen_addr"
  bool mdns_enabled = false;
  bool mdns_active = false;
  Text message;
  std::optional<JoinStatus> join;
  std::optional<LayoutToggleView> layout_toggle;

  // Reads the Status data member by member. Stricter than the bindings: node_id, capture,
  // mesh_running, paired, mesh_phase, mdns_enabled and mdns_active are required, and so are the
  // keys each phase and join kind needs; the optional texts take only strings (anything else is
  // absent). The Status event is dropped when this fails.
  // What the member list takes is taken from the allowance when one is given.
  [[nodiscard]] static std::expected<ConfiguratorStatus, DecodeError> read(
      const base::json::HeldValue& data, base::json::Allowance* allowance = nullptr);
};
constexpr auto describe(base::record::Tag<ConfiguratorStatus>) {
  using S = ConfiguratorStatus;
  return object<S>("ConfiguratorStatus", member("node_id", &S::node_id),
                   member("input_source", &S::input_source), member("focus_node", &S::focus_node),
                   member("capture", &S::capture), member("mesh_running", &S::mesh_running),
                   member("paired", &S::paired), member("mesh_phase", &S::mesh_phase),
                   member("listen_addr", &S::listen_address),
                   member("mdns_enabled", &S::mdns_enabled), member("mdns_active", &S::mdns_active),
                   member("message", &S::message), member("join", &S::join),
                   member("layout_toggle", &S::layout_toggle));
}

// An update the service offers. A missing release_notes key is the empty text; null is none.
struct AvailableUpdate {
  Text version;
  Text download_url;
  Text release_notes = std::string();
};
constexpr auto describe(base::record::Tag<AvailableUpdate>) {
  using U = AvailableUpdate;
  return object<U>("AvailableUpdate", member("version", &U::version),
                   member("download_url", &U::download_url),
                   member("release_notes", &U::release_notes));
}

// Everything the service reported, each member absent until the first event of its kind. A new
// snapshot is a copy with one member replaced; a snapshot is never changed once handed out.
struct NodeSlices {
  std::optional<ConfiguratorStatus> status;
  std::optional<SharedList<MemberStatus>> members;
  std::optional<SharedList<DiscoveredNode>> discovered;
  std::optional<SharedList<JoinRequestStatus>> join_requests;
  std::optional<MeshSettings> mesh_settings;
  std::optional<NodeConfig> node_config;
  std::optional<ElevationState> elevation;
  std::optional<NetworkAccessStatus> network_access;
  std::optional<PortalCatalogueState> portal_catalogue;
  std::optional<AvailableUpdate> available_update;
};
constexpr auto describe(base::record::Tag<NodeSlices>) {
  using N = NodeSlices;
  return object<N>("NodeSlices", member("status", &N::status), member("members", &N::members),
                   member("discovered", &N::discovered), member("join_requests", &N::join_requests),
                   member("mesh_settings", &N::mesh_settings),
                   member("node_config", &N::node_config), member("elevation", &N::elevation),
                   member("network_access", &N::network_access),
                   member("portal_catalogue", &N::portal_catalogue),
                   member("available_update", &N::available_update));
}

}  // namespace quillmere::configurator_kit
