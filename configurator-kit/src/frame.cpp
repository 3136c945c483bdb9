// Decodes the frames the service sends: answers by request id and pushed events.

#include "quillmere/configurator_kit/frame.hpp"

#include <string>
#include <utility>

#include "quillmere/base/json_read.hpp"
#include "quillmere/configurator_kit/json_forms.hpp"

namespace quillmere::configurator_kit {

namespace {

namespace json = base::json;
using Kind = DecodeError::Kind;

template <class T>
using Result = std::expected<T, DecodeError>;

std::unexpected<DecodeError> failure(Kind kind, std::string message) {
  return std::unexpected(DecodeError{kind, std::move(message)});
}

// What decoding one frame may hold at once beyond the body itself: the parsed tree and the
// records read from it. Ten times the body is about twice what a real frame of any kind takes
// (a list of members takes about five); a frame of many tiny values that would take more is
// refused before it is held.
constexpr std::size_t allowance_per_body_byte = 10;
constexpr std::size_t allowance_fixed = 64 * 1024;

// The value of an element's first member with this key, taken out of the parsed tree (which
// belongs to this decoding alone) rather than copied.
HeldData take_member(const json::HeldValue& element, std::string_view key) {
  const auto* object = element.as_object();
  if (!object) return nullptr;
  for (const json::HeldMember& m : *object) {
    if (m.key == key)
      return std::make_shared<const json::HeldValue>(
          std::move(const_cast<json::HeldValue&>(m.value)));
  }
  return nullptr;
}

// The element's "data" read as T; missing, null or unreadable data fails.
template <class T>
Result<T> data_of(const json::HeldValue& element, json::Allowance& allowance) {
  if (!element.as_object())
    return failure(Kind::WrongKind, json::invalid_type_text(json::found_held(element), "a map"));
  const json::HeldValue* data = element.find("data");
  if (!data) return failure(Kind::MissingKey, json::missing_field_text("data"));
  auto read = json_forms::read<T>(*data, &allowance);
  if (!read) return std::unexpected(std::move(read).error());
  if (!*read) return failure(Kind::Decode, "missing data");
  return std::move(**read);
}

Result<NodeResponse> decode_response(const json::HeldValue& response, json::Allowance& allowance) {
  if (!response.as_object())
    return failure(Kind::WrongKind, json::invalid_type_text(json::found_held(response), "a map"));
  const json::HeldValue* type = response.find("type");
  if (!type) return failure(Kind::MissingKey, json::missing_field_text("type"));
  if (!type->as_string())
    return failure(Kind::WrongKind, json::invalid_type_text(json::found_held(*type), "a string"));
  NodeResponse out;
  out.type = *type->as_string();
  auto fill = [&]<class T>(std::optional<T>& to) -> Result<void> {
    auto read = data_of<T>(response, allowance);
    if (!read) return std::unexpected(std::move(read).error());
    to = std::move(*read);
    return {};
  };
  Result<void> filled;
  if (out.type == "Topology") {
    filled = fill(out.topology);
  } else if (out.type == "Error") {
    filled = fill(out.failure);
  } else if (out.type == "PortalProgram") {
    filled = fill(out.portal_program);
  } else if (out.type == "NetworkAccess") {
    filled = fill(out.network_access);
  } else {
    out.data = take_member(response, "data");
  }
  if (!filled) return std::unexpected(std::move(filled).error());
  return out;
}

template <class Kind, class T>
Result<NodeEvent> typed_event(const json::HeldValue& event, json::Allowance& allowance) {
  auto read = data_of<T>(event, allowance);
  if (!read) return std::unexpected(std::move(read).error());
  return NodeEvent(Kind{std::move(*read)});
}

Result<NodeEvent> decode_event(const std::string& type, const json::HeldValue& event,
                               json::Allowance& allowance) {
  namespace e = node_event;
  if (type == "Status") {
    const json::HeldValue* data = event.find("data");
    if (!data) return failure(Kind::MissingKey, json::missing_field_text("data"));
    auto status = ConfiguratorStatus::read(*data, &allowance);
    if (!status) return std::unexpected(std::move(status).error());
    return NodeEvent(e::Status{std::move(*status)});
  }
  if (type == "NetworkAccess") {
    // A report that does not read changes nothing rather than dropping the frame.
    auto read = data_of<NetworkAccessStatus>(event, allowance);
    if (read) return NodeEvent(e::NetworkAccess{std::move(*read)});
    return NodeEvent(e::Other{type, take_member(event, "data")});
  }
  if (type == "AvailableUpdate") {
    const json::HeldValue* data = event.find("data");
    if (!data) return failure(Kind::MissingKey, json::missing_field_text("data"));
    auto read = json_forms::read<AvailableUpdate>(*data, &allowance);
    if (!read) return std::unexpected(std::move(read).error());
    return NodeEvent(e::AvailableUpdate{std::move(*read)});
  }
  if (type == "Topology") return typed_event<e::Topology, ConfiguratorTopology>(event, allowance);
  if (type == "Members") return typed_event<e::Members, SharedList<MemberStatus>>(event, allowance);
  if (type == "DiscoveredNodes")
    return typed_event<e::DiscoveredNodes, SharedList<DiscoveredNode>>(event, allowance);
  if (type == "JoinRequests")
    return typed_event<e::JoinRequests, SharedList<JoinRequestStatus>>(event, allowance);
  if (type == "MeshSettings") return typed_event<e::Settings, MeshSettings>(event, allowance);
  if (type == "NodeConfig") return typed_event<e::Config, NodeConfig>(event, allowance);
  if (type == "Elevation") return typed_event<e::Elevation, ElevationState>(event, allowance);
  if (type == "PortalCatalogue")
    return typed_event<e::PortalCatalogue, PortalCatalogueState>(event, allowance);
  return NodeEvent(e::Other{type, take_member(event, "data")});
}

}  // namespace

Result<NodeFrame> NodeFrame::decode(std::string_view body) {
  json::Allowance allowance(allowance_fixed + allowance_per_body_byte * body.size());
  auto parsed = json::parse_held(body, json::Nesting::Frame, &allowance);
  if (!parsed) return failure(Kind::Decode, parsed.error().text());
  const json::HeldValue& root = *parsed;
  if (root.as_object()) {
    const json::HeldValue* response = root.find("response");
    const json::HeldValue* id = root.find("id");
    if (response && id) {
      const std::uint64_t* number = id->as_u64();
      if (!number)
        return failure(Kind::Format, json::invalid_type_text(json::found_held(*id), "u64"));
      auto decoded = decode_response(*response, allowance);
      if (!decoded) return NodeFrame{node_frame::UndecodableResponse{*number}};
      return NodeFrame{node_frame::Response{*number, std::move(*decoded)}};
    }
    if (const json::HeldValue* event = root.find("event")) {
      if (!event->as_object())
        return failure(Kind::WrongKind, json::invalid_type_text(json::found_held(*event), "a map"));
      const json::HeldValue* type = event->find("type");
      if (!type) return failure(Kind::MissingKey, json::missing_field_text("type"));
      if (!type->as_string() && !type->is_null())
        return failure(Kind::WrongKind,
                       json::invalid_type_text(json::found_held(*type), "a string"));
      const std::string name = type->as_string() ? *type->as_string() : std::string();
      auto decoded = decode_event(name, *event, allowance);
      if (!decoded) return std::unexpected(std::move(decoded).error());
      return NodeFrame{node_frame::Event{std::move(*decoded)}};
    }
  }
  return failure(Kind::Decode, "frame is neither a response nor an event");
}

}  // namespace quillmere::configurator_kit
