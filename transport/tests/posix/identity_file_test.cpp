// The identity file on Linux: its mode, its folder's, and whatever may stand in its place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <quillmere/base/testing/hostile_files.hpp>
#include <quillmere/transport/identity.hpp>
#include <sstream>

#include "quillmere/base/json_write.hpp"
#include "quillmere/base/testing/read_file.hpp"

namespace quillmere::transport::endpoint {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quillmere-identity-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using base::testing::read_file;

void write_file(const fs::path& p, std::string_view text,
                fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(LoadOrCreateIdentity, CreatesAPrivateFileOnceAndReadsItBack) {
  TempDir dir;
  const fs::path path = dir.path() / "data" / "nested" / "identity.json";
  auto created = load_or_create_identity(path);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator{}), 1)
      << "no temporary file stays behind";
  const std::string text = read_file(path);
  EXPECT_TRUE(text.starts_with("{\n  \"cert_der\": [\n    48,\n    130,\n")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("\n  ]\n}"));
  EXPECT_NE(text.find("\n  ],\n  \"key_pkcs8\": [\n    48,\n"), std::string::npos);

  auto loaded = load_or_create_identity(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->cert_der, created->cert_der);
  EXPECT_EQ(loaded->key_pkcs8, created->key_pkcs8);
  EXPECT_EQ(read_file(path), text);
}

// The file holds the private key: a file planted under a predictable temporary name must neither
// receive the key nor stop the identity from being stored.
TEST(LoadOrCreateIdentity, APlantedTemporaryFileIsLeftAlone) {
  TempDir dir;
  const fs::path path = dir.path() / "identity.json";
  const fs::path victim = dir.path() / "elsewhere";
  write_file(victim, "victim",
             fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::create_symlink(victim, dir.path() / "identity.json.tmp");
  auto created = load_or_create_identity(path);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  EXPECT_EQ(read_file(victim), "victim");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "identity.json.tmp"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_EQ(mode_of(path), 0600u);
  auto loaded = load_or_create_identity(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->key_pkcs8, created->key_pkcs8);
}

TEST(LoadOrCreateIdentity, AFolderThatCannotBeMadeIsATlsFailure) {
  TempDir dir;
  write_file(dir.path() / "data", "a file, not a folder");
  auto got = load_or_create_identity(dir.path() / "data" / "identity.json");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), transport::TransportError::Kind::Tls);
  EXPECT_TRUE(got.error().text().starts_with("tls: ")) << got.error().text();
  EXPECT_EQ(read_file(dir.path() / "data"), "a file, not a folder");
}

TEST(LoadOrCreateIdentity, AcceptedAndRefusedFiles) {
  auto real = create_identity();
  ASSERT_TRUE(real.has_value());
  const std::string cert = base::json::write_compact_json(real->cert_der);
  const std::string key = base::json::write_compact_json(real->key_pkcs8);
  struct Case {
    const char* name;
    std::string text;
    std::string failure_prefix;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"pretty form",
       base::json::write_pretty_json(StoredIdentity{real->cert_der, real->key_pkcs8}), ""},
      {"keys in reverse order", "{\"key_pkcs8\":" + key + ",\"cert_der\":" + cert + "}", ""},
      {"an extra key", "{\"cert_der\":" + cert + ",\"note\":{\"a\":[1]},\"key_pkcs8\":" + key + "}",
       ""},
      {"two-element array", " [" + cert + ",\n" + key + "] ", ""},
      {"a key twice",
       "{\"cert_der\":" + cert + ",\"cert_der\":" + cert + ",\"key_pkcs8\":" + key + "}",
       "tls: identity file: duplicate field `cert_der`"},
      {"a missing key", "{\"cert_der\":" + cert + "}",
       "tls: identity file: missing field `key_pkcs8`"},
      {"a number above 255", "{\"cert_der\":[256],\"key_pkcs8\":" + key + "}",
       "tls: identity file: "},
      {"text after the value", "{\"cert_der\":" + cert + ",\"key_pkcs8\":" + key + "} x",
       "tls: identity file: "},
      {"no content", "", "tls: identity file: "},
      {"a key that is no PKCS#8 document", "{\"cert_der\":" + cert + ",\"key_pkcs8\":[1,2,3]}",
       "tls: private key: "},
      {"not UTF-8", "{\"cert_der\":\"\xff\"}", "tls: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "identity.json";
    write_file(path, c.text);
    auto got = load_or_create_identity(path);
    if (c.failure_prefix.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->cert_der, real->cert_der);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().text().starts_with(c.failure_prefix)) << got.error().text();
      EXPECT_EQ(read_file(path), c.text) << "the file stays untouched";
    }
  }
}

// Whatever stands in place of the file or its folder, an identity is never made up in its place.
TEST(LoadOrCreateIdentity, HostileCases) {
  auto real = create_identity();
  ASSERT_TRUE(real.has_value());
  base::testing::check_hostile_cases({
      .name = "identity.json",
      .valid_content =
          base::json::write_pretty_json(StoredIdentity{real->cert_der, real->key_pkcs8}),
      .max_bytes = 64 * 1024,
      .owner_only = true,
      .load =
          [&](const fs::path& file) {
            auto got = load_or_create_identity(file);
            if (!got) return got.error().text();
            if (got->cert_der != real->cert_der) return std::string("another identity");
            return std::string();
          },
  });
}

TEST(LoadOrCreateIdentity, RefusesAKeyFileOthersCanRead) {
  TempDir dir;
  const fs::path path = dir.path() / "identity.json";
  ASSERT_TRUE(load_or_create_identity(path).has_value());
  fs::permissions(path, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  auto got = load_or_create_identity(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), transport::TransportError::Kind::Tls);
  EXPECT_NE(got.error().text().find("can be read by other users (mode 0644)"), std::string::npos)
      << got.error().text();
}

}  // namespace
}  // namespace quillmere::transport::endpoint
