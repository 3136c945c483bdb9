#pragma once
// The pipe's requests in one list: every other list of them (the request variant, the elevation
// gate, the Configurator's request types and protected actions, the demo Node's dispatch) is
// made from this one, so that a request added here fails to build wherever it is not handled.
//
// Each row is X(Name, Answer, Access): `Name` is the request's name on the pipe and its data
// record (request::Name in requests.hpp), `Answer` the kind of the reply it gets when it succeeds
// (any request may also be answered Error), `Access` whether the service carries it out for any
// client (open) or only on an unlocked, elevated connection (unlocked). The order is the
// variant's, and so each request's fixed number.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#define QUILLMERE_IPC_REQUESTS(X)               \
  X(Ping, Pong, open)                           \
  X(Subscribe, Ok, open)                        \
  X(GetStatus, Status, open)                    \
  X(GetNodeConfig, NodeConfig, open)            \
  X(SetListenAddress, Ok, unlocked)             \
  X(SetLanDiscovery, Ok, unlocked)              \
  X(SetCrashReporting, Ok, open)                \
  X(SetLayoutToggleOverride, Ok, open)          \
  X(GetMeshSettings, MeshSettings, open)        \
  X(SetClipboardSharing, Ok, unlocked)          \
  X(SetHopSettings, Ok, open)                   \
  X(SetPortalChoice, Ok, open)                  \
  X(SetFavourite, Ok, open)                     \
  X(EditPalettes, Ok, open)                     \
  X(SetPortalStyle, Ok, open)                   \
  X(ResetPortalStyle, Ok, open)                 \
  X(ReloadPortals, Ok, unlocked)                \
  X(GetPortalProgram, PortalProgram, open)      \
  X(GetTopology, Topology, open)                \
  X(SetTopology, Ok, open)                      \
  X(ArrangeScreen, Ok, open)                    \
  X(ResizeScreen, Ok, open)                     \
  X(ResetScreenSize, Ok, open)                  \
  X(ForgetScreen, Ok, open)                     \
  X(MoveNode, Ok, open)                         \
  X(SetCrossingPreview, Ok, open)               \
  X(StartMesh, Ok, open)                        \
  X(StopMesh, Ok, open)                         \
  X(ListMembers, Members, open)                 \
  X(RemoveMember, Ok, unlocked)                 \
  X(LeaveMesh, Ok, unlocked)                    \
  X(JoinMesh, Join, unlocked)                   \
  X(CancelJoin, Ok, open)                       \
  X(ListJoinRequests, JoinRequests, open)       \
  X(ApproveJoin, Ok, unlocked)                  \
  X(RejectJoin, Ok, open)                       \
  X(ListDiscoveredNodes, DiscoveredNodes, open) \
  X(JoinDiscoveredNode, Join, unlocked)         \
  X(OpenJoinRequest, OpenedJoinRequest, open)   \
  X(RemoveNode, Ok, unlocked)                   \
  X(RequestElevation, ElevationNonce, open)     \
  X(GrantElevation, Ok, open)                   \
  X(GrantAuthorizedElevation, Ok, open)         \
  X(DropElevation, Ok, open)                    \
  X(GetNetworkAccess, NetworkAccess, open)      \
  X(SetNetworkAccess, NetworkAccess, unlocked)

namespace quillmere::ipc {

// The requests by their fixed number.
enum class RequestKind : std::uint8_t {
#define QUILLMERE_REQUEST_ENUMERATOR(name, answer, access) name,
  QUILLMERE_IPC_REQUESTS(QUILLMERE_REQUEST_ENUMERATOR)
#undef QUILLMERE_REQUEST_ENUMERATOR
};

enum class RequestAccess : std::uint8_t { open, unlocked };

struct RequestRow {
  std::string_view name;    // the request's name on the pipe
  std::string_view answer;  // the reply's kind when it succeeds
  RequestAccess access;
};

inline constexpr std::array request_table{
#define QUILLMERE_REQUEST_ROW(name, answer, access) \
  RequestRow{#name, #answer, RequestAccess::access},
    QUILLMERE_IPC_REQUESTS(QUILLMERE_REQUEST_ROW)
#undef QUILLMERE_REQUEST_ROW
};
inline constexpr std::size_t request_kind_count = request_table.size();

constexpr const RequestRow& row(RequestKind kind) {
  return request_table[static_cast<std::size_t>(kind)];
}
constexpr std::string_view request_type(RequestKind kind) { return row(kind).name; }
constexpr std::string_view answer_type(RequestKind kind) { return row(kind).answer; }
constexpr bool needs_unlock(RequestKind kind) {
  return row(kind).access == RequestAccess::unlocked;
}

// The request of an exact name (bytes, case-sensitive), or none.
constexpr std::optional<RequestKind> request_kind(std::string_view name) {
  for (std::size_t i = 0; i < request_table.size(); ++i) {
    if (request_table[i].name == name) return static_cast<RequestKind>(i);
  }
  return std::nullopt;
}

// Each request's name as a text constant, for code that carries request types as texts (the
// Configurator's controls name the request they send): a misspelt or removed name fails to build.
namespace request_types {
#define QUILLMERE_REQUEST_TYPE(name, answer, access) inline constexpr char name[] = #name;
QUILLMERE_IPC_REQUESTS(QUILLMERE_REQUEST_TYPE)
#undef QUILLMERE_REQUEST_TYPE
}  // namespace request_types

}  // namespace quillmere::ipc
