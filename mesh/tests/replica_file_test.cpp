// mesh.json: reading the top record, loading, and reopening a replica from its file.

#include <gtest/gtest.h>

#include <fstream>

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/base/storage.hpp"
#include "quillmere/mesh/replica_storage.hpp"
#include "replica_fixtures.hpp"

using namespace quillmere;
using namespace quillmere::mesh;
using namespace quillmere::mesh::testing;

namespace {

std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(OnDiskReader, AcceptedAndRefusedForms) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> counter;  // none: refused
    std::string error_part;
  };
  const Case cases[] = {
      {"object in any order, unknown key skipped",
       R"({"registers": [], "counter": 3, "extra": {"a": [1]}})", 3, ""},
      {"array form", "[3, []]", 3, ""},
      {"trailing newline", "{\"counter\": 1, \"registers\": []}\n", 1, ""},
      {"largest counter", R"({"counter": 18446744073709551615, "registers": []})",
       18446744073709551615u, ""},
      {"missing registers", R"({"counter": 3})", std::nullopt, "missing field `registers`"},
      {"counter twice", R"({"counter": 3, "counter": 4, "registers": []})", std::nullopt,
       "duplicate field `counter`"},
      {"short array", "[3]", std::nullopt, "struct OnDisk with 2 elements"},
      {"not a record", "\"mesh\"", std::nullopt, "struct OnDisk"},
      {"empty file", "", std::nullopt, ""},
      {"only white space", " \n\t", std::nullopt, ""},
      {"text after the brace", "{\"counter\": 1, \"registers\": []}x", std::nullopt, ""},
      {"negative counter", R"({"counter": -1, "registers": []})", std::nullopt, ""},
      {"fractional counter", R"({"counter": 1.5, "registers": []})", std::nullopt, ""},
      {"counter too large", R"({"counter": 18446744073709551616, "registers": []})", std::nullopt,
       ""},
      {"syntax error inside a register", R"({"counter": 1, "registers": [{"key": }]})",
       std::nullopt, ""},
      {"number beyond a double inside a register", R"({"counter": 1, "registers": [{"n": 1e400}]})",
       std::nullopt, ""},
      // The top object and the registers list are the first two of 128 levels.
      {"a register nested 128 levels deep",
       "{\"counter\": 1, \"registers\": [" + nested(126) + "]}", 1, ""},
      {"a register nested 129 levels deep",
       "{\"counter\": 1, \"registers\": [" + nested(127) + "]}", std::nullopt,
       "recursion limit exceeded"},
      {"an unknown key nested 128 levels deep",
       "{\"counter\": 1, \"registers\": [], \"x\": " + nested(127) + "}", 1, ""},
      {"an unknown key nested 129 levels deep",
       "{\"counter\": 1, \"registers\": [], \"x\": " + nested(128) + "}", std::nullopt,
       "recursion limit exceeded"},
      {"an unknown key nested far deeper",
       "{\"x\": " + nested(100000) + ", \"counter\": 1, \"registers\": []}", std::nullopt,
       "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto read = mesh::storage::OnDisk::from_json(c.text);
    if (c.counter) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().text();
      EXPECT_EQ(read->counter, *c.counter) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_NE(read.error().text().find(c.error_part), std::string::npos)
          << c.name << ": " << read.error().text();
    }
  }
}

class ReplicaFile : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "mesh.json"; }
  void write(const std::string& text) {
    ASSERT_TRUE(quillmere::base::storage::write_atomically(file(), text));
  }
  TempDir dir_;
};

// The encoder keeps each register's text between stores: whatever the map went through, its
// text must be the one encode_on_disk gives for the map as it is now.
TEST(OnDiskEncoder, GivesTheFullEncodingAfterEveryChange) {
  const domain::Screen a = screen("s-a", "n1", 0, 0);
  RegisterMap map;
  storage::OnDiskEncoder encoder;
  const auto check = [&](std::uint64_t counter, const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(encoder.encode(counter, map), storage::encode_on_disk(counter, map));
  };
  check(0, "empty");
  const std::vector<Register> steps[] = {
      {screen_register(a, true, true, 1, {1, "n1"}),
       {RegisterKey::of(RegisterKind::HopSpeed), RegisterValue::hop_speed(700), {2, "n1"}}},
      // A value changed under the same key and version must not keep its old text.
      {screen_register(screen("s-a", "n1", 50, 0), true, true, 1, {1, "n1"})},
      // Keys before, between and after the kept ones.
      {member_register(member("n0", {1, "n0"}), {3, "n0"}),
       screen_register(screen("s-0", "n0"), true, false, 2, {3, "n0"}),
       {RegisterKey::of(RegisterKind::MeshHash), RegisterValue::mesh_hash("m\"q\n"), {4, "n0"}}},
      {member_register(member("n0", {1, "n0"}, true), {5, "n0"})},
  };
  std::uint64_t counter = 2;
  for (const auto& step : steps) {
    for (const Register& reg : step) map.insert_or_assign(reg.key, reg);
    check(++counter, "changed");
  }
  map.erase(map.begin());
  check(counter, "first removed");
  map.erase(std::prev(map.end()));
  check(counter, "last removed");
  map.erase(std::next(map.begin()));
  check(counter, "middle removed");
  map.clear();
  check(counter, "emptied");
  for (const Register& reg : steps[0]) map.insert_or_assign(reg.key, reg);
  check(counter, "filled again");
}

TEST_F(ReplicaFile, MissingFileIsAnEmptyReplica) {
  auto loaded = mesh::storage::load(file());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->counter, 0u);
  EXPECT_TRUE(loaded->registers.empty());
  auto replica = Replica::open(file(), "n1");
  ASSERT_TRUE(replica);
  EXPECT_EQ(*(*replica)->view(), ReplicaView::build({}));
}

TEST_F(ReplicaFile, MalformedFileFailsTheOpen) {
  write("");
  auto loaded = mesh::storage::load(file());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, mesh::storage::LoadError::Kind::InvalidData);
  EXPECT_FALSE(Replica::open(file(), "n1"));
  // A folder of that name is a read failure, not a missing file.
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  loaded = mesh::storage::load(file());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, mesh::storage::LoadError::Kind::Read);
}

TEST_F(ReplicaFile, UnreadableRegisterIsDroppedAloneInFileOrder) {
  const std::vector<Register> regs{
      {RegisterKey::of(RegisterKind::HopSpeed), RegisterValue::hop_speed(700), {1, "n"}},
      {RegisterKey::of(RegisterKind::CornerTilt), RegisterValue::corner_tilt(true), {2, "n"}},
      {RegisterKey::of(RegisterKind::MeshHash), RegisterValue::mesh_hash("m"), {3, "n"}},
      {RegisterKey::of(RegisterKind::CornerDrift), RegisterValue::corner_drift(false), {4, "n"}},
  };
  std::string text = mesh::storage::encode_on_disk(4, regs);
  // The third register names a kind this build does not know.
  const auto at = text.find("\"MeshHash\"");
  text.replace(at, 10, "\"FutureKind\"");
  write(text);
  base::log::TestSink sink;
  auto loaded = mesh::storage::load(file());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->counter, 4u);
  EXPECT_EQ(loaded->registers, (std::vector<Register>{regs[0], regs[1], regs[3]}));
  EXPECT_EQ(sink.find(base::log::Level::Warn, "quillmere_core::mesh::replica::storage",
                      "dropped a stored Mesh setting this build cannot read")
                .size(),
            1u);
}

// Outside text of any size in an unreadable register gives a warning of bounded size that names
// the register's kind.
TEST_F(ReplicaFile, AHugeUnreadableRegisterGivesABoundedWarning) {
  const std::string huge(8 << 20, 'x');
  write("{\"counter\": 1, \"registers\": [{\"key\": \"HopSpeed\", \"value\": {\"HopSpeed\": \"" +
        huge + "\"}, \"version\": {\"counter\": 1, \"node\": \"n\"}}]}");
  base::log::TestSink sink;
  auto loaded = mesh::storage::load(file());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(loaded->registers.empty());
  const auto warnings = sink.find(base::log::Level::Warn, "quillmere_core::mesh::replica::storage",
                                  "dropped a stored Mesh setting this build cannot read");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("kind"), "HopSpeed");
  const std::string error = warnings[0].field("error").value_or("");
  EXPECT_LE(error.size(), base::log::max_field_bytes + 40);
  EXPECT_TRUE(error.starts_with("invalid type: string \"xxx")) << error.substr(0, 80);
  EXPECT_TRUE(error.ends_with(" bytes, cut)")) << error.substr(error.size() - 80);
  EXPECT_EQ(warnings[0].field("path"), file().string());
}

TEST_F(ReplicaFile, OpenKeepsTheLaterOfTwoAndLeavesOutInconsistentOnes) {
  const std::vector<Register> regs{
      {RegisterKey::of(RegisterKind::HopSpeed), RegisterValue::hop_speed(700), {5, "n"}},
      {RegisterKey::of(RegisterKind::HopSpeed), RegisterValue::hop_speed(800), {1, "n"}},
      // The key names another Node than the member inside.
      {RegisterKey::member("a"), RegisterValue::member(member("b", {1, "b"})), {2, "b"}},
  };
  write(mesh::storage::encode_on_disk(5, regs));
  base::log::TestSink sink;
  auto replica = Replica::open(file(), "n1");
  ASSERT_TRUE(replica);
  EXPECT_EQ((*replica)->view()->hop_speed, 800);
  EXPECT_TRUE((*replica)->view()->members.empty());
  EXPECT_TRUE(sink.events().empty());
  EXPECT_EQ((*replica)->lock().counter(), 5u);
}

// A file written before the bounds rule was checked on every path opens without that Screen,
// named in a warning.
TEST_F(ReplicaFile, AStoredScreenWithBadBoundsIsLeftOutAndNamed) {
  const std::vector<Register> regs{
      screen_register(screen("n1-screen", "n1", 1e308, 1e308), true, false, 0, {3, "n1"}),
      screen_register(screen("n2-screen", "n2", 600, 0), true, false, 1, {4, "n2"}),
  };
  write(mesh::storage::encode_on_disk(4, regs));
  base::log::TestSink sink;
  auto replica = Replica::open(file(), "n1");
  ASSERT_TRUE(replica);
  const auto view = (*replica)->view();
  ASSERT_EQ(view->topology.screens.size(), 1u);
  EXPECT_EQ(view->topology.screens[0].id, "n2-screen");
  const auto warnings = sink.find(base::log::Level::Warn, "quillmere_core::mesh::replica",
                                  "left out a Screen with invalid bounds");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("screen"), "n1-screen");
  EXPECT_EQ(warnings[0].field("node"), "n1");
  EXPECT_EQ((*replica)->lock().counter(), 4u);
}

TEST_F(ReplicaFile, ReopenedReplicaGivesTheSameView) {
  auto first = Replica::open(file(), "n1");
  ASSERT_TRUE(first);
  Replica& r = **first;
  Fingerprint f;
  f.fill(9);
  ASSERT_TRUE(r.ensure_own_member(f));
  ASSERT_TRUE(r.record_own_displays({screen("n1-a", "n1"), screen("n1-b", "n1", 700)},
                                    {screen("n1-old", "n1", 1400)}, MeshSettings{}));
  ASSERT_TRUE(r.set_hop_settings({1234.5, false, true, true, false, {}}));
  ASSERT_TRUE(r.set_favourite("ripple", true));
  ASSERT_TRUE(r.set_portal_style("ripple", {{"glow", 0, 1}}, {{"glow", 0.25}}));
  ASSERT_TRUE(r.note_member_address("n1", *base::SocketAddr::parse("[fe80::1%3]:4000")));
  r.merge("n2", {member_register(member("n2", {7, "n1"}), {7, "n1"}),
                 screen_register(screen("n2-screen", "n2", 2000), true, false, 9, {8, "n2"})});
  const ReplicaView before = *r.view();
  const auto counter = r.lock().counter();

  auto again = Replica::open(file(), "n1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*(*again)->view(), before);
  EXPECT_EQ((*again)->lock().counter(), counter);
  EXPECT_EQ((*again)->lock().registers(), r.lock().registers());
}

}  // namespace
