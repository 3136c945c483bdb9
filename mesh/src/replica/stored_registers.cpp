#include "quillmere/mesh/stored_registers.hpp"

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/protocol/registers_json.hpp"

namespace quillmere::mesh::storage {

namespace {
constexpr std::string_view target = "quillmere_core::mesh::replica::storage";

// The kind an element's key names: the text of a unit key ("HopSpeed") or the single member of a
// keyed one ({"Screen": "id"}).
std::optional<std::string_view> named_kind(const base::json::HeldValue& element) {
  const base::json::HeldValue* key = element.find("key");
  if (key == nullptr) return std::nullopt;
  if (const std::string* unit = key->as_string()) return *unit;
  if (const auto* keyed = key->as_object(); keyed != nullptr && keyed->size() == 1) {
    return keyed->front().key;
  }
  return std::nullopt;
}

}  // namespace

std::optional<protocol::registers::Register> read_stored_register(
    base::json::HeldValue element, const std::filesystem::path& path) {
  auto reg = protocol::registers::read_register(element);
  if (!reg) {
    std::vector<base::log::Field> fields;
    if (auto kind = named_kind(element)) fields.push_back(base::log::field("kind", *kind));
    fields.push_back(base::log::field("error", reg.error().text()));
    fields.push_back(base::log::field("path", path.string()));
    base::log::warn(target, "dropped a stored Mesh setting this build cannot read",
                    std::move(fields));
    return std::nullopt;
  }
  return std::move(*reg);
}

}  // namespace quillmere::mesh::storage
