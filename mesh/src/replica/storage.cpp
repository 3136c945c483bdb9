#include "quillmere/base/storage.hpp"

#include <fmt/format.h>

#include "quillmere/mesh/replica_storage.hpp"
#include "quillmere/mesh/stored_registers.hpp"

namespace quillmere::mesh::storage {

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
    if (!reg.is_consistent()) continue;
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
