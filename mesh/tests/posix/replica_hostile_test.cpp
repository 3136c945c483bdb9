// mesh.json against what may stand in its place on Linux (links, FIFOs, devices, other owners).

#include <gtest/gtest.h>

#include "quillmere/base/testing/hostile_files.hpp"
#include "quillmere/mesh/replica_storage.hpp"
#include "replica_fixtures.hpp"

using namespace quillmere;
using namespace quillmere::mesh;

namespace {

// Whatever stands in place of mesh.json or its folder, the replica never starts empty over it.
TEST(MeshFile, HostileCases) {
  const std::vector<Register> regs{
      {RegisterKey::of(RegisterKind::HopSpeed), RegisterValue::hop_speed(700), {1, "n"}}};
  base::testing::check_hostile_cases({
      .name = "mesh.json",
      .valid_content = mesh::storage::encode_on_disk(1, regs),
      .max_bytes = mesh::storage::mesh_file_rules.max_bytes,
      .owner_only = false,
      .load =
          [](const std::filesystem::path& file) {
            auto replica = Replica::open(file, "n1");
            if (!replica) return replica.error().text();
            if ((*replica)->view()->hop_speed != 700) return std::string("another replica");
            return std::string();
          },
  });
}

}  // namespace
