#include "quillmere/base/storage.hpp"

#include <fmt/format.h>

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/mesh/replica_storage.hpp"
#include "quillmere/mesh/stored_registers.hpp"

namespace quillmere::mesh::storage {

namespace {

constexpr std::string_view target = "quillmere_core::mesh::replica::storage";

// A Screen stored before its bounds were checked everywhere: left out like any inconsistent
// register, but named, since its Node loses that Screen from the canvas.
void warn_if_bad_screen(const protocol::registers::Register& reg) {
  const auto* entry = reg.value.get_if<protocol::registers::RegisterKind::Screen>();
  if (entry == nullptr || entry->screen.has_valid_bounds()) return;
  base::log::warn(target, "left out a Screen with invalid bounds",
                  {base::log::field("screen", entry->screen.id),
                   base::log::field("node", entry->screen.node_id)});
}

}  // namespace

constexpr auto describe(base::record::Tag<OnDisk>) {
  return base::record::fields<OnDisk>("OnDisk", base::record::required("counter", &OnDisk::counter),
                                      base::record::required("registers", &OnDisk::registers));
}

base::json::ReadResult<OnDisk> OnDisk::from_json(std::string_view text) {
  return base::json::read_text<OnDisk>(text, base::json::Nesting::Stored);
}

std::string LoadError::text() const {
  if (kind == Kind::InvalidData) return "invalid data: " + message;
  return message;
}

std::expected<StoredReplica, LoadError> load(const std::filesystem::path& path) {
  auto content = quillmere::base::storage::read_stored_file(path, mesh_file_rules);
  if (!content) return std::unexpected(LoadError{LoadError::Kind::Read, content.error().text()});
  if (!*content) return StoredReplica{};
  auto on_disk = OnDisk::from_json(**content);
  // The raw text is not needed past this point.
  content->reset();
  if (!on_disk) {
    return std::unexpected(
        LoadError{LoadError::Kind::InvalidData,
                  fmt::format("{} ({})", on_disk.error().text(), path.string())});
  }
  StoredReplica stored;
  stored.counter = on_disk->counter;
  stored.registers.reserve(on_disk->registers.size());
  for (base::json::HeldValue& element : on_disk->registers) {
    if (auto reg = read_stored_register(std::move(element), path)) {
      stored.registers.push_back(std::move(*reg));
    }
  }
  return stored;
}

std::map<protocol::registers::RegisterKey, protocol::registers::Register> register_map(
    std::vector<protocol::registers::Register> stored) {
  std::map<protocol::registers::RegisterKey, protocol::registers::Register> map;
  for (protocol::registers::Register& reg : stored) {
    if (!reg.is_consistent()) {
      warn_if_bad_screen(reg);
      continue;
    }
    protocol::registers::RegisterKey key = reg.key;
    map.insert_or_assign(std::move(key), std::move(reg));
  }
  return map;
}

std::expected<void, quillmere::base::storage::StorageError> store(const std::filesystem::path& path,
                                                                  std::string_view bytes) {
  return quillmere::base::storage::write_atomically(path, bytes);
}

}  // namespace quillmere::mesh::storage
