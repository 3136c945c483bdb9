#include "quillmere/mesh/stored_registers.hpp"

#include <gtest/gtest.h>

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/base/log.hpp"

namespace quillmere::mesh::storage {
namespace {

using protocol::registers::Register;
using protocol::registers::RegisterKey;
using protocol::registers::RegisterKind;
using protocol::registers::RegisterValue;

constexpr std::string_view target = "quillmere_core::mesh::replica::storage";
constexpr std::string_view dropped = "dropped a stored Mesh setting this build cannot read";

std::string reg(std::string_view key, std::string_view value) {
  return "{\"key\":" + std::string(key) + ",\"value\":" + std::string(value) +
         ",\"version\":{\"counter\":1,\"node\":\"n\"}}";
}

// Reads every element of a stored register list as the replica's loader does.
std::vector<Register> load(std::string_view list_text, const std::filesystem::path& path) {
  auto held = base::json::parse_held(list_text);
  EXPECT_TRUE(held) << list_text;
  std::vector<Register> out;
  for (const auto& element : *held->as_array()) {
    if (auto r = read_stored_register(element, path)) out.push_back(std::move(*r));
  }
  return out;
}

TEST(StoredRegisters, AnUnreadableRegisterIsDroppedAloneWithItsWarning) {
  const std::string before = reg("\"CornerTilt\"", "{\"CornerTilt\":true}");
  const std::string after = reg("\"MeshHash\"", "{\"MeshHash\":\"h\"}");
  struct Case {
    const char* name;
    std::string element;
    const char* error_part;  // empty: the element reads
  };
  const Case cases[] = {
      {"unknown kind", reg("\"Volume\"", "{\"Volume\":3}"), "unknown variant `Volume`"},
      {"missing version", "{\"key\":\"HopSpeed\",\"value\":{\"HopSpeed\":1}}",
       "missing field `version`"},
      {"bare Screen key", reg("\"Screen\"", "{\"HopSpeed\":1}"), "newtype variant"},
      {"HopSpeed key mapped to null", reg("{\"HopSpeed\":null}", "{\"HopSpeed\":1}"), ""},
      {"value with two members", reg("\"HopSpeed\"", "{\"HopSpeed\":1,\"CornerTilt\":true}"),
       "map with a single key"},
      {"bare value", reg("\"HopSpeed\"", "\"HopSpeed\""), "newtype variant"},
      {"HopSpeed integer", reg("\"HopSpeed\"", "{\"HopSpeed\":500}"), ""},
      {"HopSpeed null", reg("\"HopSpeed\"", "{\"HopSpeed\":null}"), "null"},
      {"HopSpeed string", reg("\"HopSpeed\"", "{\"HopSpeed\":\"500\"}"), "string \"500\""},
      {"HopSpeed true", reg("\"HopSpeed\"", "{\"HopSpeed\":true}"), "boolean `true`"},
      {"an extra register member",
       reg("\"HopSpeed\"", "{\"HopSpeed\":1}").insert(1, "\"later\":{\"a\":[1]},"), ""},
      {"a Screen of another id",
       reg("{\"Screen\":\"a\"}",
           "{\"Screen\":{\"screen\":{\"id\":\"b\",\"node_id\":\"n\",\"x\":0,\"y\":0,"
           "\"width\":1,\"height\":1,\"size_source\":\"Reported\"},\"active\":true,"
           "\"saved\":true,\"order\":0}}"),
       ""},
      {"a Screen whose x is null",
       reg("{\"Screen\":\"a\"}",
           "{\"Screen\":{\"screen\":{\"id\":\"a\",\"node_id\":\"n\",\"x\":null,\"y\":0,"
           "\"width\":1,\"height\":1,\"size_source\":\"Reported\"},\"active\":true,"
           "\"saved\":true,\"order\":0}}"),
       "expected f64"},
      {"a colour of four",
       reg("{\"Portal\":\"p\"}",
           "{\"Portal\":{\"style\":{},\"random_palettes\":false,\"enabled_palettes\":[],"
           "\"palette_edits\":{},\"user_palettes\":[{\"name\":\"U\",\"colors\":{\"a\":[1,2,3,4]}}]}"
           "}"),
       "invalid length 4"},
      {"a register that is a string", "\"HopSpeed\"", "struct Register"},
  };
  const std::filesystem::path path = "/var/lib/quillmere/mesh.json";
  for (const auto& c : cases) {
    base::log::TestSink sink;
    auto loaded = load("[" + before + "," + c.element + "," + after + "]", path);
    const bool reads = std::string_view(c.error_part).empty();
    ASSERT_EQ(loaded.size(), reads ? 3u : 2u) << c.name;
    EXPECT_EQ(loaded.front().key, RegisterKey::of(RegisterKind::CornerTilt)) << c.name;
    EXPECT_EQ(loaded.back().key, RegisterKey::of(RegisterKind::MeshHash)) << c.name;
    auto warnings = sink.find(base::log::Level::Warn, target, dropped);
    if (reads) {
      EXPECT_TRUE(warnings.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(warnings[0].target, target);
    EXPECT_EQ(warnings[0].message, dropped);
    EXPECT_EQ(warnings[0].field("path"), path.string()) << c.name;
    auto error = warnings[0].field("error");
    ASSERT_TRUE(error) << c.name;
    EXPECT_NE(error->find(c.error_part), std::string::npos) << c.name << ": " << *error;
  }
}

TEST(StoredRegisters, ReadsWhatTheStoreWritesAndKeepsEqualKeys) {
  Register hop{RegisterKey::of(RegisterKind::HopSpeed), RegisterValue::hop_speed(500), {4, "desk"}};
  Register later = hop;
  later.version.counter = 5;
  const std::string list =
      "[" + base::json::write_pretty_json(hop) + "," + base::json::write_pretty_json(later) + "]";
  base::log::TestSink sink;
  auto loaded = load(list, "mesh.json");
  // Both registers of the one key come back; which one counts is the replica's decision.
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0], hop);
  EXPECT_EQ(loaded[1], later);
  EXPECT_TRUE(sink.events().empty());
}

}  // namespace
}  // namespace quillmere::mesh::storage
