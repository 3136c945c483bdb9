#pragma once

// mesh.json: the stored replica. The file holds one OnDisk record, written as pretty JSON
// through the atomic whole-file write; it is read back once when the Node's services start.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/storage.hpp"
#include "quillmere/mesh/replica_load_error.hpp"
#include "quillmere/protocol/registers_json.hpp"

namespace quillmere::mesh::storage {

// What mesh.json may be. A Group's file is kilobytes to a few megabytes; the limit stops an
// endless or huge file (a device, a corrupted length) from being read into memory.
inline constexpr quillmere::base::storage::StoredFileRules mesh_file_rules{.max_bytes = 64 << 20};

// The top record of mesh.json. The registers are held as generic JSON first, so one element
// that this build cannot read is dropped alone.
struct OnDisk {
  std::uint64_t counter = 0;
  std::vector<base::json::HeldValue> registers;

  // Strict: object or [counter, registers] array, nesting at most 128, only white space after.
  static base::json::ReadResult<OnDisk> from_json(std::string_view text);
};

// What a load gives: the readable registers in file order and the stored counter.
struct StoredReplica {
  std::vector<protocol::registers::Register> registers;
  std::uint64_t counter = 0;
};

// Reads mesh.json as a stored file (mesh_file_rules). A missing file is counter 0 and no
// registers; an unreadable, refused or malformed file fails; an element that is no readable
// register is dropped with a warning.
[[nodiscard]] std::expected<StoredReplica, LoadError> load(const std::filesystem::path& path);

// The register map of an opened replica: every consistent register under its own key, the last
// of several with one key winning; inconsistent ones are left out, without a message except for
// a Screen that breaks the bounds rule ("left out a Screen with invalid bounds", naming it).
std::map<protocol::registers::RegisterKey, protocol::registers::Register> register_map(
    std::vector<protocol::registers::Register> stored);

// The pretty JSON of the file for this counter and these registers (in the order given).
template <class Registers>
std::string encode_on_disk(std::uint64_t counter, const Registers& registers);

// Gives the same text as encode_on_disk for a register map, keeping the encoded text of each
// register between calls: a register equal to the one last encoded under its key is not encoded
// again, so a Node that stores its replica after every change encodes only what changed. The
// text is written into the same storage each time and stays valid until the next call. Not
// thread-safe (the replica's lock guards it).
class OnDiskEncoder {
 public:
  const std::string& encode(
      std::uint64_t counter,
      const std::map<protocol::registers::RegisterKey, protocol::registers::Register>& registers);

 private:
  struct Encoded {
    protocol::registers::Register reg;
    std::string text;
  };
  std::map<protocol::registers::RegisterKey, Encoded> encoded_;
  std::string text_;
};

// Writes the file atomically.
[[nodiscard]] std::expected<void, quillmere::base::storage::StorageError> store(
    const std::filesystem::path& path, std::string_view bytes);

}  // namespace quillmere::mesh::storage

#include "quillmere/base/json_write.hpp"

namespace quillmere::mesh::storage {

template <class Registers>
std::string encode_on_disk(std::uint64_t counter, const Registers& registers) {
  base::json::JsonWriter w(base::json::JsonWriter::Form::Pretty, 128);
  w.begin_object();
  w.key("counter");
  w.u64(counter);
  w.key("registers");
  w.begin_array();
  for (const auto& item : registers) {
    if constexpr (requires { item.second; }) {
      write_json(w, item.second);
    } else {
      write_json(w, item);
    }
  }
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace quillmere::mesh::storage
