#pragma once
// The frames the service sends the Configurator, decoded: an answer to one request, an answer
// that could not be decoded (so that only that request fails), or a pushed event.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillmere/base/json_fwd.hpp"
#include "quillmere/configurator_kit/group_records.hpp"
#include "quillmere/configurator_kit/layout_records.hpp"
#include "quillmere/configurator_kit/network_records.hpp"
#include "quillmere/configurator_kit/portal_records.hpp"
#include "quillmere/configurator_kit/settings_records.hpp"
#include "quillmere/configurator_kit/status_records.hpp"
#include "quillmere/configurator_kit/values.hpp"

namespace quillmere::configurator_kit {

// A JSON value kept from a frame, independent of the parsed body; shared, so compared by
// identity.
using HeldData = std::shared_ptr<const base::json::HeldValue>;

// The body length a frame's 4-byte little-endian prefix may announce at most.
inline constexpr std::uint32_t max_frame_body = 4'194'304;

// One decoded answer. The typed members are set for their answer types ("Topology", "Error",
// "NetworkAccess", "PortalProgram"); any other type keeps a copy of its data.
struct NodeResponse {
  std::string type;
  std::optional<ConfiguratorTopology> topology;
  std::optional<IpcFailure> failure;
  HeldData data;
  std::optional<NetworkAccessStatus> network_access;
  std::optional<PortalPreviewProgram> portal_program;

  bool is_ok() const { return type == "Ok"; }
};

// The kinds of a pushed event, one record each.
namespace node_event {
struct Topology {
  ConfiguratorTopology value;
};
struct Status {
  ConfiguratorStatus value;
};
struct Members {
  SharedList<MemberStatus> value;
};
struct DiscoveredNodes {
  SharedList<DiscoveredNode> value;
};
struct JoinRequests {
  SharedList<JoinRequestStatus> value;
};
struct Settings {
  MeshSettings value;
};
struct Config {
  NodeConfig value;
};
struct Elevation {
  ElevationState value;
};
struct NetworkAccess {
  NetworkAccessStatus value;
};
struct PortalCatalogue {
  PortalCatalogueState value;
};
// None when the service offers no update.
struct AvailableUpdate {
  std::optional<configurator_kit::AvailableUpdate> value;
};
// A type the Configurator does not know, or a NetworkAccess event whose data did not read.
struct Other {
  std::string type;
  HeldData data;  // none when the event had no data member
};
}  // namespace node_event

using NodeEvent =
    std::variant<node_event::Topology, node_event::Status, node_event::Members,
                 node_event::DiscoveredNodes, node_event::JoinRequests, node_event::Settings,
                 node_event::Config, node_event::Elevation, node_event::NetworkAccess,
                 node_event::PortalCatalogue, node_event::AvailableUpdate, node_event::Other>;

namespace node_frame {
struct Response {
  std::uint64_t id = 0;
  NodeResponse value;
};
struct UndecodableResponse {
  std::uint64_t id = 0;
};
struct Event {
  NodeEvent value;
};
}  // namespace node_frame

struct NodeFrame {
  std::variant<node_frame::Response, node_frame::UndecodableResponse, node_frame::Event> value;

  // Decodes one frame body: an object with "id" and "response", or with "event". A response
  // whose contents do not decode is an UndecodableResponse of its id; an event whose contents do
  // not decode, an id that is not a u64, and a body that is not such an object fail.
  [[nodiscard]] static std::expected<NodeFrame, DecodeError> decode(std::string_view body);
};

}  // namespace quillmere::configurator_kit
