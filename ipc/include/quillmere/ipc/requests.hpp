#pragma once
// What a local client (the Configurator) asks of the service over the pipe: the records the 46
// requests of request_table.hpp carry, and the frame that carries one request with its id.
//
// On the pipe a request is {"type": name, "data": data}: "data" may come before "type", "type"
// may be the object {name: null}, a request without data may leave "data" out or give null, and
// [name, data] is read as well. docs/pipe.md gives the forms and their failures.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillmere/base/record.hpp"
#include "quillmere/base/socket_addr.hpp"
#include "quillmere/domain/layout.hpp"
#include "quillmere/domain/node_config.hpp"
#include "quillmere/domain/portal_settings.hpp"
#include "quillmere/ipc/detail/variant_records.hpp"
#include "quillmere/ipc/request_table.hpp"
#include "quillmere/protocol/registers.hpp"

namespace quillmere::base::json {
struct ReadError;
}

namespace quillmere::ipc {

// The id of a Screen and of a Node: any text, the empty one included.
using ScreenId = std::string;
using NodeId = std::string;

// A Screen placed at a new origin on the Layout canvas.
struct ScreenMove {
  ScreenId screen;
  domain::Point origin;
  bool operator==(const ScreenMove&) const = default;
};
constexpr auto describe(base::record::Tag<ScreenMove>) {
  return base::record::fields<ScreenMove>("ScreenMove",
                                          base::record::required("screen", &ScreenMove::screen),
                                          base::record::required("origin", &ScreenMove::origin));
}

// A Screen given a new origin and a manual size.
struct ScreenResize {
  ScreenId screen;
  domain::Point origin;
  domain::SizeMm size;
  bool operator==(const ScreenResize&) const = default;
};
constexpr auto describe(base::record::Tag<ScreenResize>) {
  return base::record::fields<ScreenResize>("ScreenResize",
                                            base::record::required("screen", &ScreenResize::screen),
                                            base::record::required("origin", &ScreenResize::origin),
                                            base::record::required("size", &ScreenResize::size));
}

// The crossing preview to show: a Screen of a Topology the Configurator is editing.
struct CrossingPreview {
  ScreenId screen;
  domain::Topology topology;
  bool operator==(const CrossingPreview&) const = default;
};
constexpr auto describe(base::record::Tag<CrossingPreview>) {
  return base::record::fields<CrossingPreview>(
      "CrossingPreview", base::record::required("screen", &CrossingPreview::screen),
      base::record::required("topology", &CrossingPreview::topology));
}

// The variants of IpcRequest, one record each. A request without data is a record without
// fields; one that carries a single value is a transparent record of that value; one with named
// fields takes its data only as an object.
namespace request {

#define QM_IPC_STRUCT(Name, ...)                          \
  constexpr auto describe(base::record::Tag<Name>) {      \
    return base::record::fields<Name>(#Name, __VA_ARGS__) \
        .object_only()                                    \
        .expecting("struct variant IpcRequest::" #Name);  \
  }

QM_IPC_UNIT_RECORD(Ping)
QM_IPC_UNIT_RECORD(Subscribe)
QM_IPC_UNIT_RECORD(GetStatus)
QM_IPC_UNIT_RECORD(GetNodeConfig)
QM_IPC_VALUE_RECORD(SetListenAddress, base::SocketAddr, address)
QM_IPC_VALUE_RECORD(SetLanDiscovery, bool, enabled)
QM_IPC_VALUE_RECORD(SetCrashReporting, bool, enabled)

struct SetLayoutToggleOverride {
  std::optional<domain::Chord> chord;  // none: no override
  bool operator==(const SetLayoutToggleOverride&) const = default;
};
QM_IPC_STRUCT(SetLayoutToggleOverride,
              base::record::optional("chord", &SetLayoutToggleOverride::chord))

QM_IPC_UNIT_RECORD(GetMeshSettings)
QM_IPC_VALUE_RECORD(SetClipboardSharing, protocol::registers::ClipboardPolicy, policy)

// The Group's five Hop settings, set together.
struct SetHopSettings {
  double hop_speed = 0.0;
  bool system_transitions = false;
  bool corner_drift = false;
  bool corner_tilt = false;
  bool physical_portal_size = false;
  bool operator==(const SetHopSettings&) const = default;
};
QM_IPC_STRUCT(SetHopSettings, base::record::required("hop_speed", &SetHopSettings::hop_speed),
              base::record::required("system_transitions", &SetHopSettings::system_transitions),
              base::record::required("corner_drift", &SetHopSettings::corner_drift),
              base::record::required("corner_tilt", &SetHopSettings::corner_tilt),
              base::record::required("physical_portal_size", &SetHopSettings::physical_portal_size))

struct SetPortalChoice {
  domain::PortalChoiceMode mode = domain::PortalChoiceMode::same;
  std::string portal;
  bool operator==(const SetPortalChoice&) const = default;
};
QM_IPC_STRUCT(SetPortalChoice, base::record::required("mode", &SetPortalChoice::mode),
              base::record::required("portal", &SetPortalChoice::portal))

struct SetFavourite {
  std::string portal;
  bool favourite = false;
  bool operator==(const SetFavourite&) const = default;
};
QM_IPC_STRUCT(SetFavourite, base::record::required("portal", &SetFavourite::portal),
              base::record::required("favourite", &SetFavourite::favourite))

struct EditPalettes {
  std::string portal;
  domain::PaletteEdit edit;
  bool operator==(const EditPalettes&) const = default;
};
QM_IPC_STRUCT(EditPalettes, base::record::required("portal", &EditPalettes::portal),
              base::record::required("edit", &EditPalettes::edit))

// Style slider key -> value; a key given twice keeps its later value.
struct SetPortalStyle {
  std::string portal;
  std::map<std::string, double> values;
  bool operator==(const SetPortalStyle&) const = default;
};
QM_IPC_STRUCT(SetPortalStyle, base::record::required("portal", &SetPortalStyle::portal),
              base::record::required("values", &SetPortalStyle::values))

struct ResetPortalStyle {
  std::string portal;
  bool operator==(const ResetPortalStyle&) const = default;
};
QM_IPC_STRUCT(ResetPortalStyle, base::record::required("portal", &ResetPortalStyle::portal))

QM_IPC_UNIT_RECORD(ReloadPortals)

struct GetPortalProgram {
  std::string portal;
  bool operator==(const GetPortalProgram&) const = default;
};
QM_IPC_STRUCT(GetPortalProgram, base::record::required("portal", &GetPortalProgram::portal))

QM_IPC_UNIT_RECORD(GetTopology)
QM_IPC_VALUE_RECORD(SetTopology, domain::Topology, topology)
QM_IPC_VALUE_RECORD(ArrangeScreen, ScreenMove, move)
QM_IPC_VALUE_RECORD(ResizeScreen, ScreenResize, resize)
QM_IPC_VALUE_RECORD(ResetScreenSize, ScreenId, screen)
QM_IPC_VALUE_RECORD(ForgetScreen, ScreenId, screen)

// Every Screen of one Node moved by a displacement in Layout millimetres.
struct MoveNode {
  std::string node;
  domain::Point delta;
  bool operator==(const MoveNode&) const = default;
};
QM_IPC_STRUCT(MoveNode, base::record::required("node", &MoveNode::node),
              base::record::required("delta", &MoveNode::delta))

struct SetCrossingPreview {
  std::optional<CrossingPreview> preview;  // none ends the preview shown
  bool operator==(const SetCrossingPreview&) const = default;
};
QM_IPC_STRUCT(SetCrossingPreview, base::record::optional("preview", &SetCrossingPreview::preview))

QM_IPC_UNIT_RECORD(StartMesh)
QM_IPC_UNIT_RECORD(StopMesh)
QM_IPC_UNIT_RECORD(ListMembers)
QM_IPC_VALUE_RECORD(RemoveMember, NodeId, node)
QM_IPC_UNIT_RECORD(LeaveMesh)
// A typed address: a host name or IP address with an optional port, judged by the handler. The
// Configurator sends null for a field left empty; it is judged as the empty text.
QM_IPC_VALUE_RECORD(JoinMesh, std::optional<std::string>, address)
QM_IPC_UNIT_RECORD(CancelJoin)
QM_IPC_UNIT_RECORD(ListJoinRequests)
QM_IPC_VALUE_RECORD(ApproveJoin, std::uint64_t, request)
QM_IPC_VALUE_RECORD(RejectJoin, std::uint64_t, request)
QM_IPC_UNIT_RECORD(ListDiscoveredNodes)
QM_IPC_VALUE_RECORD(JoinDiscoveredNode, NodeId, node)

// The join request a join-request link names.
struct OpenJoinRequest {
  std::uint64_t id = 0;
  std::string token;
  bool operator==(const OpenJoinRequest&) const = default;
};
QM_IPC_STRUCT(OpenJoinRequest, base::record::required("id", &OpenJoinRequest::id),
              base::record::required("token", &OpenJoinRequest::token))

QM_IPC_UNIT_RECORD(RemoveNode)
QM_IPC_UNIT_RECORD(RequestElevation)
QM_IPC_VALUE_RECORD(GrantElevation, std::string, nonce)

struct GrantAuthorizedElevation {
  std::string nonce;
  std::string authorization;
  bool operator==(const GrantAuthorizedElevation&) const = default;
};
QM_IPC_STRUCT(GrantAuthorizedElevation,
              base::record::required("nonce", &GrantAuthorizedElevation::nonce),
              base::record::required("authorization", &GrantAuthorizedElevation::authorization))

QM_IPC_UNIT_RECORD(DropElevation)
QM_IPC_UNIT_RECORD(GetNetworkAccess)
QM_IPC_VALUE_RECORD(SetNetworkAccess, domain::NetworkAccessSetting, setting)

#undef QM_IPC_STRUCT

}  // namespace request

namespace detail {
// The variant of the types after the first: the table's rows each write ", request::Name".
template <class First, class... Rest>
struct VariantOfRest {
  using type = std::variant<Rest...>;
};
}  // namespace detail

// A request; its index is its row in the request table (0 Ping ... 45 SetNetworkAccess), which
// the connection and the elevation gate test. Only its name travels on the pipe.
#define QUILLMERE_REQUEST_ALTERNATIVE(name, answer, access) , request::name
using IpcRequest =
    detail::VariantOfRest<void QUILLMERE_IPC_REQUESTS(QUILLMERE_REQUEST_ALTERNATIVE)>::type;
#undef QUILLMERE_REQUEST_ALTERNATIVE
static_assert(std::variant_size_v<IpcRequest> == request_kind_count);

// The kind of a request, its row in the table.
inline RequestKind kind_of(const IpcRequest& request) {
  return static_cast<RequestKind>(request.index());
}

namespace request {
constexpr auto describe(base::record::Tag<IpcRequest>) {
  return base::record::sum<IpcRequest>(base::record::adjacently_tagged("IpcRequest"));
}
}  // namespace request

// The variant's index for its exact name (bytes, case-sensitive), or none.
std::optional<std::size_t> request_index(std::string_view name);
// The name of the variant at an index.
std::string_view request_name(std::size_t index);

// The body of every frame a client sends: {"id": u64, "request": IpcRequest}, or [id, request].
struct RequestFrame {
  std::uint64_t id = 0;  // chosen by the client, echoed in the reply
  IpcRequest request;
  bool operator==(const RequestFrame&) const = default;

  // Reads a whole frame body; only white space may follow the value.
  [[nodiscard]] static std::expected<RequestFrame, base::json::ReadError> from_json(
      std::string_view body);
};
constexpr auto describe(base::record::Tag<RequestFrame>) {
  return base::record::fields<RequestFrame>(
      "RequestFrame", base::record::required("id", &RequestFrame::id),
      base::record::required("request", &RequestFrame::request));
}

}  // namespace quillmere::ipc
