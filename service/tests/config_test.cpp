#include "quillmere/service/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quillmere/base/testing/file_modes.hpp"
#include "quillmere/base/testing/read_file.hpp"
#include "quillmere/base/testing/temp_folder.hpp"

namespace quillmere::service::config {
namespace {

namespace fs = std::filesystem;

using base::testing::read_file;

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

domain::NodeConfig desk() {
  domain::NodeConfig c;
  c.node_id = "desk";
  return c;
}

constexpr std::string_view desk_defaults_text = R"({
  "node_id": "desk",
  "bind": "0.0.0.0:9240",
  "mdns_enabled": false,
  "layout_toggle": {
    "override_chord": null,
    "effective": null
  },
  "use_platform_backends": false,
  "network_access": {
    "private": true,
    "public": false
  },
  "crash_reporting": "unanswered"
})";

// The required keys only; the other three take their defaults.
constexpr std::string_view minimal =
    R"({"node_id":"desk","mdns_enabled":false,"layout_toggle":{},"use_platform_backends":false})";

std::string with(std::string_view extra) {
  std::string text(minimal);
  text.insert(text.size() - 1, extra);
  return text;
}

TEST(NodeConfigFile, PrettyFormIsExact) {
  EXPECT_EQ(to_text(desk()), desk_defaults_text);

  domain::NodeConfig c = desk();
  c.bind = *base::SocketAddr::parse("[::1]:7000");
  c.layout_toggle = with_effective({domain::Chord{4, 3}, std::nullopt});
  c.crash_reporting = domain::CrashReporting::off;
  const std::string text = to_text(c);
  EXPECT_NE(text.find(R"("bind": "[::1]:7000")"), std::string::npos) << text;
  EXPECT_NE(
      text.find("    \"override_chord\": {\n      \"key\": 4,\n      \"modifiers\": 3\n    },"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("crash_reporting": "off")"), std::string::npos) << text;
  EXPECT_EQ(from_text(text), c);
}

TEST(NodeConfigFile, EffectiveRule) {
  EXPECT_EQ(with_effective({}).effective, (domain::Chord{44, 8}));
  EXPECT_EQ(with_effective({domain::Chord{4, 1}, domain::Chord{44, 8}}).effective,
            (domain::Chord{4, 1}));
  // The reader takes what the file holds and derives nothing.
  auto read = from_text(with(R"(,"bind":"0.0.0.0:1")"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->layout_toggle.effective, std::nullopt);
}

TEST(NodeConfigFile, StrictReader) {
  const std::string names =
      "one of `node_id`, `bind`, `mdns_enabled`, `layout_toggle`, `use_platform_backends`, "
      "`network_access`, `crash_reporting`";
  struct Case {
    std::string name;
    std::string text;
    std::string failure;  // empty: the text loads
  };
  const std::vector<Case> cases = {
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(minimal),
       "expected value at line 1 column 1"},
      {"not an object", "true",
       "invalid type: boolean `true`, expected struct NodeConfig at line 1 column 4"},
      {"misspelt top-level key", with(R"(,"mdns_enable":true)"),
       "unknown field `mdns_enable`, expected " + names + " at line 1 column 101"},
      {"repeated key", with(R"(,"node_id":"b")"), "duplicate field `node_id` at line 1 column 97"},
      {"node_id missing before the others", R"({"bind":"0.0.0.0:1"})",
       "missing field `node_id` at line 1 column 20"},
      {"layout_toggle missing",
       R"({"node_id":"a","mdns_enabled":true,"use_platform_backends":false})",
       "missing field `layout_toggle` at line 1 column 65"},
      {"host name as bind", with(R"(,"bind":"localhost:9240")"),
       "invalid socket address syntax at line 1 column 111"},
      {"bind without port", with(R"(,"bind":"0.0.0.0")"),
       "invalid socket address syntax at line 1 column 104"},
      {"bind of another type", with(R"(,"bind":9240)"),
       "invalid type: integer `9240`, expected socket address at line 1 column 99"},
      {"upper-case crash answer", with(R"(,"crash_reporting":"ON")"),
       "unknown variant `ON`, expected one of `unanswered`, `on`, `off` at line 1 column 110"},
      {"chord key beyond 16 bits",
       R"({"node_id":"a","mdns_enabled":true,"use_platform_backends":false,)"
       R"("layout_toggle":{"override_chord":{"key":65536,"modifiers":0}}})",
       "invalid value: integer `65536`, expected u16 at line 1 column 111"},
      {"chord without modifiers",
       R"({"node_id":"a","mdns_enabled":true,"use_platform_backends":false,)"
       R"("layout_toggle":{"effective":{"key":4}}})",
       "missing field `modifiers` at line 1 column 103"},
      {"text after the object", std::string(minimal) + " x",
       "trailing characters at line 1 column 90"},
      {"unknown keys inside nested objects are skipped",
       with(R"(,"network_access":{"private":false,"lan":[1]})"), ""},
      {"largest modifiers",
       R"({"node_id":"a","mdns_enabled":true,"use_platform_backends":false,)"
       R"("layout_toggle":{"extra":{},"override_chord":{"key":4,"modifiers":4294967295}}})",
       ""},
      {"crash answer in object form", with(R"(,"crash_reporting":{"on":null})"), ""},
      {"positional form", R"(["desk","0.0.0.0:9240",false,{},false])", ""},
  };
  for (const Case& c : cases) {
    auto read = from_text(c.text);
    if (c.failure.empty()) {
      EXPECT_TRUE(read) << c.name << ": " << read.error().text();
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().text(), c.failure) << c.name;
    }
  }
}

TEST(NodeConfigFile, ReaderValues) {
  auto bare = from_text(minimal);
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(*bare, desk());

  auto v6 = from_text(with(R"(,"bind":"[::]:9240","crash_reporting":{"on":null})"));
  ASSERT_TRUE(v6) << v6.error().text();
  EXPECT_EQ(v6->bind, *base::SocketAddr::parse("[::]:9240"));
  EXPECT_EQ(v6->crash_reporting, domain::CrashReporting::on);

  auto nested = from_text(with(R"(,"network_access":{"public":true,"extra":null})"));
  ASSERT_TRUE(nested) << nested.error().text();
  EXPECT_EQ(nested->network_access, (domain::NetworkAccessSetting{true, true}));

  auto chord = from_text(R"({"node_id":"a","mdns_enabled":true,"use_platform_backends":false,)"
                         R"("layout_toggle":{"override_chord":{"key":4,"modifiers":4294967295}}})");
  ASSERT_TRUE(chord) << chord.error().text();
  EXPECT_EQ(chord->layout_toggle.override_chord, (domain::Chord{4, 4294967295u}));
}

TEST(NodeConfigFile, CrashReportingAlone) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<domain::CrashReporting> answer;  // none: refused
  };
  const std::vector<Case> cases = {
      {"a file the strict reader refuses",
       R"({"bogus":[{"deep":1}],"crash_reporting":"on","node_id":7})", domain::CrashReporting::on},
      {"no answer", R"({"node_id":"a"})", domain::CrashReporting::unanswered},
      {"positional", R"(["off"])", domain::CrashReporting::off},
      {"repeated", R"({"crash_reporting":"on","crash_reporting":"off"})", std::nullopt},
      {"unknown name", R"({"crash_reporting":"yes"})", std::nullopt},
      {"text after", R"({"crash_reporting":"on"}x)", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = read_crash_reporting(c.text);
    if (c.answer) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().text();
      EXPECT_EQ(*read, *c.answer) << c.name;
    } else {
      EXPECT_FALSE(read) << c.name;
    }
  }
}

TEST(NodeConfigFile, LoadSaveAndCreate) {
  base::testing::TempFolder folder;
  const fs::path dir = folder.path() / "data";
  const fs::path file = dir / "config.json";

  // Absent: the defaults, with the host name as the Node id, and no file.
  auto absent = load(dir);
  ASSERT_TRUE(absent) << absent.error().text();
  EXPECT_EQ(absent->node_id, default_node_id());
  EXPECT_FALSE(absent->node_id.empty());
  EXPECT_FALSE(fs::exists(dir));

  // Console mode writes the defaults unchanged, in a folder only its owner may use.
  auto created = load_or_create(dir, false);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(*created, defaults());
  EXPECT_EQ(read_file(file), to_text(defaults()));
  if (base::testing::file_modes_grant_access) {
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  }

  // A saved file reads back equal.
  domain::NodeConfig changed = desk();
  changed.mdns_enabled = true;
  changed.layout_toggle = with_effective({domain::Chord{5, 2}, std::nullopt});
  changed.network_access = {false, true};
  ASSERT_TRUE(save(dir, changed));
  EXPECT_EQ(load(dir), changed);
  EXPECT_EQ(load_or_create(dir, true), changed);  // an existing file is taken as it is
  EXPECT_EQ(read_file(file), to_text(changed));

  // Service mode: discovery and the platform back-ends on for a first start.
  const fs::path service_dir = folder.path() / "service";
  auto service = load_or_create(service_dir, true);
  ASSERT_TRUE(service) << service.error().text();
  EXPECT_TRUE(service->mdns_enabled);
  EXPECT_TRUE(service->use_platform_backends);
  EXPECT_EQ(load(service_dir), *service);
}

TEST(NodeConfigFile, BadFileIsLeftAsItIs) {
  base::testing::TempFolder folder;
  const fs::path file = folder.path() / "config.json";
  const std::string bad = "{\n  \"node_id\": \"desk\",\n  \"mdns_enable\": true\n}";
  write_file(file, bad);
  auto loaded = load_or_create(folder.path(), false);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, ConfigError::Kind::Invalid);
  EXPECT_EQ(loaded.error().text().rfind("unknown field `mdns_enable`, expected one of", 0), 0u)
      << loaded.error().text();
  EXPECT_NE(loaded.error().text().find(" at line 3 column 15"), std::string::npos)
      << loaded.error().text();
  EXPECT_EQ(read_file(file), bad);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(NodeConfigFile, FailedSaveKeepsThePreviousFile) {
  base::testing::TempFolder folder;
  ASSERT_TRUE(save(folder.path(), desk()));
  // A folder in the place of config.json: refused before anything is written.
  const fs::path other = folder.path() / "other";
  fs::create_directories(other / "config.json");
  auto refused = save(other, desk());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ConfigError::Kind::Unsaved);
  EXPECT_NE(refused.error().text().find("config.json"), std::string::npos)
      << refused.error().text();
  EXPECT_TRUE(fs::is_directory(other / "config.json"));
  auto unreadable = load(other);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, ConfigError::Kind::Unreadable);
  EXPECT_NE(unreadable.error().text().find("is a folder"), std::string::npos)
      << unreadable.error().text();
  EXPECT_EQ(read_file(folder.path() / "config.json"), to_text(desk()));
}

}  // namespace
}  // namespace quillmere::service::config
