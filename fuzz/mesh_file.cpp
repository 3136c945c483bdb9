// Reads arbitrary text as a whole mesh.json: the top record, then every element as a stored
// register, then the register map of an opened replica and its view. Nothing may crash, and
// the file the replica would store from that map must read back to the same map.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/mesh/replica_storage.hpp"
#include "quillmere/mesh/stored_registers.hpp"
#include "quillmere/protocol/binary_codec.hpp"

namespace {

quillmere::mesh::RegisterMap read_map(std::string_view text, std::uint64_t& counter, bool& ok) {
  using namespace quillmere;
  auto on_disk = mesh::storage::OnDisk::from_json(text);
  ok = on_disk.has_value();
  if (!ok) return {};
  counter = on_disk->counter;
  std::vector<protocol::registers::Register> regs;
  for (auto& element : on_disk->registers) {
    if (auto reg = mesh::storage::read_stored_register(std::move(element), "mesh.json")) {
      regs.push_back(std::move(*reg));
    }
  }
  return mesh::storage::register_map(std::move(regs));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere;
  static const bool quiet = (base::log::set_filter("error"), true);
  (void)quiet;
  std::uint64_t counter = 0;
  bool ok = false;
  auto map = read_map(std::string_view(reinterpret_cast<const char*>(data), size), counter, ok);
  if (!ok) return 0;
  (void)mesh::ReplicaView::build(map);

  std::uint64_t counter_again = 0;
  auto again = read_map(mesh::storage::encode_on_disk(counter, map), counter_again, ok);
  if (!ok || counter_again != counter || again.size() != map.size()) std::abort();
  for (auto a = map.begin(), b = again.begin(); a != map.end(); ++a, ++b) {
    if (protocol::binary_codec::encode(a->second) != protocol::binary_codec::encode(b->second))
      std::abort();
  }
  return 0;
}
