#include "quillmere/base/storage.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;
using namespace quillmere;

namespace {

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quillmere-storage-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

std::string read(const fs::path& p) {
  auto content = storage::read_file(p);
  EXPECT_TRUE(content.has_value());
  return content && *content ? **content : std::string("<missing>");
}

TEST(StorageNames, TemporaryNameRule) {
  struct Case {
    const char* name;
    const char* target;
    std::uint64_t pid;
    std::uint64_t random;
    const char* expected;
  };
  const Case cases[] = {
      {"extension replaced", "/d/mesh.json", 812, 31, "/d/mesh.812-000000000000001f.tmp"},
      {"hyphenated stem", "/d/held-input.json", 812, 31, "/d/held-input.812-000000000000001f.tmp"},
      {"no extension", "/d/mesh", 812, 31, "/d/mesh.812-000000000000001f.tmp"},
      {"last dot only", "/d/a.b.json", 7, 0xffffffffffffffff, "/d/a.b.7-ffffffffffffffff.tmp"},
      {"bare name", "mesh.json", 1, 0, "mesh.1-0000000000000000.tmp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storage::temporary_path(c.target, c.pid, c.random).string(), c.expected) << c.name;
  }
}

TEST_F(StorageTest, WritesCreatesFoldersAndReplacesWithoutLeftovers) {
  const fs::path target = dir_ / "a" / "b" / "mesh.json";
  ASSERT_TRUE(storage::write_atomically(target, std::string_view("old")));
  EXPECT_EQ(read(target), "old");
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_TRUE(storage::write_atomically(target, std::string_view("new content")));
  EXPECT_EQ(read(target), "new content");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_ / "a" / "b"))
    left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"mesh.json"});
}

TEST_F(StorageTest, EveryWriteGoesThroughAFreshTemporaryName) {
  // Watch the folder for created files: each write must draw a new temporary name, so that a
  // name seen once cannot be planted ahead of the next write.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir_.c_str(), IN_CREATE), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(storage::write_atomically(dir_ / "mesh.json", std::string_view("x")));
  }
  std::set<std::string> created;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      if (event->len > 0) created.insert(event->name);
      p += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  EXPECT_EQ(created.size(), 3u);
  const std::string prefix = "mesh." + std::to_string(::getpid()) + "-";
  for (const auto& name : created) {
    EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
    EXPECT_EQ(name.size(), prefix.size() + 16 + 4) << name;
  }
  EXPECT_EQ(names(), std::vector<std::string>{"mesh.json"});
}

TEST_F(StorageTest, EmptyContentAndNoExtension) {
  ASSERT_TRUE(storage::write_atomically(dir_ / "plain", std::string_view("")));
  EXPECT_EQ(read(dir_ / "plain"), "");
  EXPECT_EQ(names(), std::vector<std::string>{"plain"});
}

TEST_F(StorageTest, FailedRenameIsReportedAndRemovesTheTemporaryFile) {
  // A folder of the target's name cannot be replaced by a file.
  fs::create_directory(dir_ / "mesh.json");
  fs::create_directory(dir_ / "mesh.json" / "inner");
  auto result = storage::write_atomically(dir_ / "mesh.json", std::string_view("x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().step, storage::StorageStep::Rename);
  EXPECT_NE(result.error().text().find("could not rename the temporary file"), std::string::npos);
  EXPECT_EQ(names(), std::vector<std::string>{"mesh.json"});
}

TEST_F(StorageTest, FolderThatIsAFileFailsBeforeAnythingIsWritten) {
  ASSERT_TRUE(storage::write_atomically(dir_ / "file", std::string_view("x")));
  auto result = storage::write_atomically(dir_ / "file" / "mesh.json", std::string_view("y"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().step, storage::StorageStep::CreateFolder);
  EXPECT_EQ(read(dir_ / "file"), "x");
}

TEST_F(StorageTest, ReadFileOutcomes) {
  auto missing = storage::read_file(dir_ / "none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto folder = storage::read_file(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().step, storage::StorageStep::Read);
  EXPECT_EQ(folder.error().code, EISDIR);
}

TEST_F(StorageTest, CreateDataFolderMakesEveryMissingLevelPrivate) {
  const fs::path deep = dir_ / "x" / "y";
  ASSERT_TRUE(storage::create_data_folder(deep));
  ASSERT_TRUE(storage::create_data_folder(deep));  // existing: no failure
  for (const auto& p : {dir_ / "x", deep}) {
    struct stat info {};
    ASSERT_EQ(::stat(p.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << p;
  }
}

}  // namespace
