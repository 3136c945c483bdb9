// Decodes the service's Status record and the records inside it.

#include <string>
#include <string_view>
#include <utility>

#include "quillmere/base/json_read.hpp"
#include "quillmere/configurator_kit/json_forms.hpp"
#include "quillmere/configurator_kit/status_records.hpp"

namespace quillmere::configurator_kit {

namespace {

namespace json = base::json;
using Kind = DecodeError::Kind;

template <class T>
using Result = std::expected<T, DecodeError>;

std::unexpected<DecodeError> failure(Kind kind, std::string message) {
  return std::unexpected(DecodeError{kind, std::move(message)});
}

std::unexpected<DecodeError> wrong_kind(const json::HeldValue& v, std::string_view expected) {
  return failure(Kind::WrongKind, json::invalid_type_text(json::found_held(v), expected));
}

Result<const json::HeldValue*> required(const json::HeldValue& object, std::string_view key) {
  const json::HeldValue* v = object.find(key);
  if (!v) return failure(Kind::MissingKey, json::missing_field_text(key));
  return v;
}

Result<const json::HeldValue*> required_object(const json::HeldValue& object,
                                               std::string_view key) {
  auto v = required(object, key);
  if (!v) return v;
  if (!(*v)->as_object()) return wrong_kind(**v, "a map");
  return v;
}

// A text member: a string, or null for none; any other kind is refused.
Result<Text> text_of(const json::HeldValue& v) {
  if (const std::string* s = v.as_string()) return Text(*s);
  if (v.is_null()) return Text();
  return wrong_kind(v, "a string");
}

Result<Text> required_text(const json::HeldValue& object, std::string_view key) {
  auto v = required(object, key);
  if (!v) return std::unexpected(std::move(v).error());
  return text_of(**v);
}

Result<bool> required_bool(const json::HeldValue& object, std::string_view key) {
  auto v = required(object, key);
  if (!v) return std::unexpected(std::move(v).error());
  if (const bool* b = (*v)->as_bool()) return *b;
  return wrong_kind(**v, "a boolean");
}

// A text where the status allows one: only a string counts, anything else is none.
Text loose_text(const json::HeldValue& object, std::string_view key) {
  const json::HeldValue* v = object.find(key);
  if (v && v->as_string()) return *v->as_string();
  return std::nullopt;
}

Result<CaptureStatus> read_capture(const json::HeldValue& capture) {
  auto accessibility = required_text(capture, "accessibility");
  if (!accessibility) return std::unexpected(std::move(accessibility).error());
  CaptureStatus out;
  const std::string name = accessibility->value_or("");
  out.accessibility = name == "granted"        ? Accessibility::Granted
                      : name == "missing"      ? Accessibility::Missing
                      : name == "not_required" ? Accessibility::NotRequired
                                               : Accessibility::Unknown;
  auto active = required_bool(capture, "active");
  if (!active) return std::unexpected(std::move(active).error());
  out.active = *active;
  return out;
}

// Every phase but Connected shares this one empty list.
const SharedList<std::string>& no_members() {
  static const SharedList<std::string> empty(std::vector<std::string>{});
  return empty;
}

Result<MeshPhase> read_phase(const json::HeldValue& phase, json::Allowance* allowance) {
  auto type = required_text(phase, "type");
  if (!type) return std::unexpected(std::move(type).error());
  const std::string name = type->value_or("");
  MeshPhase out{MeshPhaseKind::Stopped, no_members(), std::nullopt};
  if (name == "Listening") {
    out.kind = MeshPhaseKind::Listening;
  } else if (name == "Connected") {
    auto data = required_object(phase, "data");
    if (!data) return std::unexpected(std::move(data).error());
    auto members = required(**data, "members");
    if (!members) return std::unexpected(std::move(members).error());
    const auto* list = (*members)->as_array();
    if (!list) return wrong_kind(**members, "a sequence");
    auto hold = [&](std::size_t bytes) { return !allowance || allowance->take(bytes); };
    if (!hold(json::heap_cost(list->size() * sizeof(std::string))))
      return failure(Kind::Decode, std::string(json::over_allowance_text));
    std::vector<std::string> texts;
    texts.reserve(list->size());
    for (const auto& element : *list) {
      auto t = text_of(element);
      if (!t) return std::unexpected(std::move(t).error());
      if (!hold(json::string_cost(t->value_or("").size())))
        return failure(Kind::Decode, std::string(json::over_allowance_text));
      texts.push_back(t->value_or(""));
    }
    out.kind = MeshPhaseKind::Connected;
    out.members = SharedList<std::string>(std::move(texts));
  } else if (name == "Ended") {
    auto reason = required_text(phase, "data");
    if (!reason) return std::unexpected(std::move(reason).error());
    out.kind = MeshPhaseKind::Ended;
    out.reason = std::move(*reason);
  }
  return out;
}

Result<JoinStatus> read_join(const json::HeldValue& join) {
  auto data = required(join, "data");
  if (!data) return std::unexpected(std::move(data).error());
  auto type = required_text(join, "type");
  if (!type) return std::unexpected(std::move(type).error());
  const std::string name = type->value_or("");
  const json::HeldValue& d = **data;
  if (!d.as_object()) return wrong_kind(d, "a map");
  JoinStatus out;
  auto take_text = [&](std::string_view key, Text& to) -> Result<void> {
    auto t = required_text(d, key);
    if (!t) return std::unexpected(std::move(t).error());
    to = std::move(*t);
    return {};
  };
  if (name == "Waiting") {
    out.kind = JoinKind::Waiting;
    for (auto [key, to] : {std::pair{"member", &out.member}, std::pair{"address", &out.address},
                           std::pair{"code", &out.code}}) {
      if (auto r = take_text(key, *to); !r) return std::unexpected(std::move(r).error());
    }
    auto expires = required(d, "expires_in_secs");
    if (!expires) return std::unexpected(std::move(expires).error());
    const std::uint64_t* secs = (*expires)->as_u64();
    if (!secs)
      return failure(Kind::Format, json::invalid_type_text(json::found_held(**expires), "u64"));
    out.expires_in_secs = *secs;
  } else if (name == "Joined") {
    out.kind = JoinKind::Joined;
    if (auto r = take_text("member", out.member); !r) return std::unexpected(std::move(r).error());
  } else {
    out.kind = JoinKind::Failed;
    if (auto r = take_text("address", out.address); !r)
      return std::unexpected(std::move(r).error());
    auto reason = required(d, "reason");
    if (!reason) return std::unexpected(std::move(reason).error());
    auto failure_read = json_forms::read<IpcFailure>(**reason);
    if (!failure_read) return std::unexpected(std::move(failure_read).error());
    if (!*failure_read) return failure(Kind::Decode, "missing reason");
    out.reason = std::move(**failure_read);
  }
  return out;
}

Result<LayoutToggleView> read_toggle(const json::HeldValue& toggle) {
  LayoutToggleView out;
  for (auto [key, to] :
       {std::pair{"override_chord", &out.override_chord}, std::pair{"detected", &out.detected},
        std::pair{"effective", &out.effective}}) {
    const json::HeldValue* v = toggle.find(key);
    if (!v || !v->as_object()) continue;
    auto chord = json_forms::read<Chord>(*v);
    if (!chord) return std::unexpected(std::move(chord).error());
    *to = std::move(*chord);
  }
  return out;
}

}  // namespace

Result<ConfiguratorStatus> ConfiguratorStatus::read(const json::HeldValue& data,
                                                    json::Allowance* allowance) {
  if (!data.as_object()) return wrong_kind(data, "a map");
  ConfiguratorStatus out;

  auto node_id = required_text(data, "node_id");
  if (!node_id) return std::unexpected(std::move(node_id).error());
  out.node_id = node_id->value_or("");
  out.input_source = loose_text(data, "input_source");
  out.focus_node = loose_text(data, "focus_node");

  auto capture = required_object(data, "capture");
  if (!capture) return std::unexpected(std::move(capture).error());
  auto capture_read = read_capture(**capture);
  if (!capture_read) return std::unexpected(std::move(capture_read).error());
  out.capture = *capture_read;

  auto mesh_running = required_bool(data, "mesh_running");
  if (!mesh_running) return std::unexpected(std::move(mesh_running).error());
  out.mesh_running = *mesh_running;
  auto paired = required_bool(data, "paired");
  if (!paired) return std::unexpected(std::move(paired).error());
  out.paired = *paired;

  auto phase = required_object(data, "mesh_phase");
  if (!phase) return std::unexpected(std::move(phase).error());
  auto phase_read = read_phase(**phase, allowance);
  if (!phase_read) return std::unexpected(std::move(phase_read).error());
  out.mesh_phase = std::move(*phase_read);

  out.listen_address = loose_text(data, "listen_addr");
  auto mdns_enabled = required_bool(data, "mdns_enabled");
  if (!mdns_enabled) return std::unexpected(std::move(mdns_enabled).error());
  out.mdns_enabled = *mdns_enabled;
  auto mdns_active = required_bool(data, "mdns_active");
  if (!mdns_active) return std::unexpected(std::move(mdns_active).error());
  out.mdns_active = *mdns_active;
  out.message = loose_text(data, "message");

  if (const json::HeldValue* join = data.find("join"); join && join->as_object()) {
    auto join_read = read_join(*join);
    if (!join_read) return std::unexpected(std::move(join_read).error());
    out.join = std::move(*join_read);
  }
  if (const json::HeldValue* toggle = data.find("layout_toggle"); toggle && toggle->as_object()) {
    auto toggle_read = read_toggle(*toggle);
    if (!toggle_read) return std::unexpected(std::move(toggle_read).error());
    out.layout_toggle = *toggle_read;
  }
  return out;
}

}  // namespace quillmere::configurator_kit
