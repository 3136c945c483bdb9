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

const std::string& OnDiskEncoder::encode(
    std::uint64_t counter,
    const std::map<protocol::registers::RegisterKey, protocol::registers::Register>& registers) {
  // The register objects sit in the top object's "registers" array: two containers deep.
  constexpr std::size_t register_depth = 2;
  // The file's text is often larger than what the allocator hands out without mapping fresh
  // pages, so its storage is kept: a new buffer per store cost page faults on every write.
  base::json::JsonWriter w =
      base::json::JsonWriter::into(base::json::JsonWriter::Form::Pretty, std::move(text_));
  w.begin_object();
  w.key("counter");
  w.u64(counter);
  w.key("registers");
  w.begin_array();
  // Both maps are in key order: one walk brings the kept texts up to date and drops those of
  // keys that are gone.
  auto kept = encoded_.begin();
  for (const auto& [key, reg] : registers) {
    while (kept != encoded_.end() && kept->first < key) kept = encoded_.erase(kept);
    if (kept == encoded_.end() || key < kept->first) {
      kept = encoded_.emplace_hint(kept, key, Encoded{reg, {}});
    } else if (kept->second.reg == reg) {
      w.raw(kept->second.text);
      ++kept;
      continue;
    } else {
      kept->second.reg = reg;
    }
    base::json::JsonWriter one =
        base::json::JsonWriter::nested(base::json::JsonWriter::Form::Pretty, register_depth);
    write_json(one, reg);
    kept->second.text = one.take();
    w.raw(kept->second.text);
    ++kept;
  }
  encoded_.erase(kept, encoded_.end());
  w.end_array();
  w.end_object();
  text_ = w.take();
  return text_;
}

std::expected<void, quillmere::base::storage::StorageError> store(const std::filesystem::path& path,
                                                                  std::string_view bytes) {
  return quillmere::base::storage::write_atomically(path, bytes);
}

}  // namespace quillmere::mesh::storage
