#include "quillmere/base/storage.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "quillmere/base/testing/hostile_files.hpp"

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

constexpr base::storage::StoredFileRules rules{.max_bytes = 1 << 20};

std::string read(const fs::path& p) {
  auto content = base::storage::read_stored_file(p, rules);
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
    EXPECT_EQ(base::storage::temporary_path(c.target, c.pid, c.random).string(), c.expected)
        << c.name;
  }
}

TEST_F(StorageTest, WritesCreatesFoldersAndReplacesWithoutLeftovers) {
  const fs::path target = dir_ / "a" / "b" / "mesh.json";
  ASSERT_TRUE(base::storage::write_atomically(target, std::string_view("old")));
  EXPECT_EQ(read(target), "old");
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_TRUE(base::storage::write_atomically(target, std::string_view("new content")));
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
    ASSERT_TRUE(base::storage::write_atomically(dir_ / "mesh.json", std::string_view("x")));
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
  ASSERT_TRUE(base::storage::write_atomically(dir_ / "plain", std::string_view("")));
  EXPECT_EQ(read(dir_ / "plain"), "");
  EXPECT_EQ(names(), std::vector<std::string>{"plain"});
}

TEST_F(StorageTest, AnEntryThatIsNoRegularFileIsNeverReplaced) {
  fs::create_directory(dir_ / "mesh.json");
  fs::create_symlink(dir_ / "gone", dir_ / "link.json");
  for (const char* name : {"mesh.json", "link.json"}) {
    SCOPED_TRACE(name);
    auto result = base::storage::write_atomically(dir_ / name, std::string_view("x"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().step, base::storage::StorageStep::Rename);
    EXPECT_NE(result.error().text().find((dir_ / name).string() + " is a"), std::string::npos)
        << result.error().text();
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"link.json", "mesh.json"}));
  EXPECT_TRUE(fs::is_directory(dir_ / "mesh.json"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
}

TEST_F(StorageTest, FolderThatIsAFileFailsBeforeAnythingIsWritten) {
  ASSERT_TRUE(base::storage::write_atomically(dir_ / "file", std::string_view("x")));
  auto result = base::storage::write_atomically(dir_ / "file" / "mesh.json", std::string_view("y"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "data folder " + (dir_ / "file").string() + " is not a folder");
  EXPECT_EQ(read(dir_ / "file"), "x");
}

TEST_F(StorageTest, AMissingFileOrFolderReadsAsNothing) {
  for (const fs::path& p : {dir_ / "none", dir_ / "no-folder" / "none"}) {
    auto missing = base::storage::read_stored_file(p, rules);
    ASSERT_TRUE(missing) << missing.error().text();
    EXPECT_FALSE(missing->has_value());
  }
}

// Every refusal of a stored file, on a plain file of the facility itself; each stored file of
// the system runs the same table through its own loader.
TEST(StoredFile, HostileCases) {
  base::testing::check_hostile_cases({
      .name = "plain.json",
      .valid_content = "{}",
      .max_bytes = 1024,
      .owner_only = true,
      .load =
          [](const fs::path& file) {
            auto content =
                base::storage::read_stored_file(file, {.max_bytes = 1024, .owner_only = true});
            if (!content) return content.error().text();
            if (!*content) return std::string("missing");
            return std::string();
          },
  });
}

TEST(StoredFile, FailureTexts) {
  using base::storage::Refusal;
  using base::storage::StorageStep;
  struct Case {
    const char* name;
    base::storage::StorageError error;
    const char* text;
  };
  const Case cases[] = {
      {"system error",
       {StorageStep::Read, EACCES, "/d/mesh.json"},
       "could not read /d/mesh.json: Permission denied (os error 13)"},
      {"too large",
       {StorageStep::Read, 0, "/d/mesh.json", Refusal::TooLarge, 2048, 1024},
       "/d/mesh.json is too large (at least 2048 bytes; at most 1024 are allowed)"},
      {"folder owner",
       {StorageStep::CheckFolder, 0, "/d", Refusal::OtherOwner, 1000, 0},
       "data folder /d belongs to another user (uid 1000; this process runs as uid 0)"},
      {"folder mode",
       {StorageStep::CheckFolder, 0, "/d", Refusal::WritableByOthers, 01777},
       "data folder /d can be written by other users (mode 1777); allow only its owner to write "
       "it (chmod go-w)"},
      {"secret file",
       {StorageStep::Read, 0, "/d/id.json", Refusal::ReadableByOthers, 0640},
       "/d/id.json can be read by other users (mode 0640); it holds a secret, so allow only its "
       "owner to read it (chmod 600)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text) << c.name;
}

TEST_F(StorageTest, CreateDataFolderMakesEveryMissingLevelPrivate) {
  const fs::path deep = dir_ / "x" / "y";
  ASSERT_TRUE(base::storage::create_data_folder(deep));
  ASSERT_TRUE(base::storage::create_data_folder(deep));  // existing: no failure
  for (const auto& p : {dir_ / "x", deep}) {
    struct stat info {};
    ASSERT_EQ(::stat(p.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << p;
  }
}

// An existing data folder is used only when it is this user's, only its owner can change it,
// and the process can enter it; nothing is written into a refused one.
TEST_F(StorageTest, ExistingDataFoldersAreChecked) {
  struct Case {
    const char* name;
    mode_t mode;
    bool as_nobody;        // the folder belongs to uid 65534 and the check runs as that user
    const char* expected;  // empty: accepted
  };
  const Case cases[] = {
      {"private", 0700, false, ""},
      {"readable by others", 0755, false, ""},
      {"writable by the group", 0770, false, "can be written by other users (mode 0770)"},
      {"writable by everyone, sticky", 01777, false, "can be written by other users (mode 1777)"},
      {"private, as an unprivileged user", 0700, true, ""},
      {"not enterable by its owner", 0600, true, "could not use the data folder"},
      {"not writable by its owner", 0500, true, "could not use the data folder"},
  };
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_nobody && !base::testing::running_as_root()) {
      std::cout << "skipped case \"" << c.name << "\": running as another user needs root\n";
      continue;
    }
    const fs::path folder = dir_ / "data";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    if (c.as_nobody) {
      ASSERT_EQ(::chown(folder.c_str(), base::testing::nobody, base::testing::nobody), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    auto check = [&] {
      auto made = base::storage::create_data_folder(folder);
      if (!made) return made.error().text();
      auto written = base::storage::write_atomically(folder / "mesh.json", std::string_view("x"));
      return written ? std::string() : written.error().text();
    };
    std::string failure;
    if (c.as_nobody) {
      auto outcome = base::testing::run_as(base::testing::nobody, check);
      ASSERT_TRUE(outcome.ran) << outcome.problem;
      failure = outcome.output;
    } else {
      failure = check();
    }
    if (*c.expected == 0) {
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_NE(failure.find(c.expected), std::string::npos) << failure;
      EXPECT_NE(failure.find("data folder " + folder.string()), std::string::npos) << failure;
      ::chmod(folder.c_str(), 0700);
      EXPECT_FALSE(fs::exists(folder / "mesh.json"));
    }
    ::chmod(folder.c_str(), 0700);
    fs::remove_all(folder);
  }
}

TEST_F(StorageTest, AFolderOfAnotherUserIsRefused) {
  if (!base::testing::running_as_root()) GTEST_SKIP() << "changing a folder's owner needs root";
  const fs::path folder = dir_ / "data";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder.c_str(), base::testing::nobody, base::testing::nobody), 0);
  auto made = base::storage::create_data_folder(folder);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "data folder " + folder.string() +
                                     " belongs to another user (uid 65534; this process runs as "
                                     "uid 0)");
  EXPECT_FALSE(base::storage::write_atomically(folder / "mesh.json", std::string_view("x")));
  EXPECT_TRUE(fs::is_empty(folder));
}

// A writer killed between creating its temporary file and the rename leaves the file behind; the
// next start removes those of writers that are gone and nothing else.
TEST_F(StorageTest, StaleTemporaryFilesOfGoneWritersAreRemoved) {
  // A process id that is certainly free: a child that has been reaped.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::uint64_t dead = static_cast<std::uint64_t>(gone);
  const std::uint64_t alive = static_cast<std::uint64_t>(::getppid());
  const std::uint64_t self = static_cast<std::uint64_t>(::getpid());
  const std::vector<fs::path> stale = {
      base::storage::temporary_path(dir_ / "mesh.json", dead, 1),
      base::storage::temporary_path(dir_ / "held-input.json", dead, 2),
      base::storage::temporary_path(dir_ / "identity", dead, 3)};
  const std::vector<fs::path> kept = {
      dir_ / "mesh.json",
      base::storage::temporary_path(dir_ / "mesh.json", alive, 4),
      base::storage::temporary_path(dir_ / "mesh.json", self, 5),
      dir_ / "identity.json.tmp",
      dir_ / ("mesh." + std::to_string(dead) + "-00000000000000zz.tmp"),
      dir_ / ("mesh." + std::to_string(dead) + "-0000000000000001.tmp.bak"),
  };
  for (const auto& p : stale) std::ofstream(p) << "partial";
  for (const auto& p : kept) std::ofstream(p) << "kept";

  auto removed = base::storage::remove_stale_temporary_files(dir_);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, stale.size());
  std::vector<std::string> expected;
  for (const auto& p : kept) expected.push_back(p.filename());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);

  auto missing = base::storage::remove_stale_temporary_files(dir_ / "none");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0u);
}

}  // namespace
