#include "quillmere/service/removal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "quillmere/base/testing/temp_folder.hpp"

namespace quillmere::service {
namespace {

namespace fs = std::filesystem;

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(ForgetNodeFiles, DeletesTheNodesFilesAndKeepsTheRest) {
  base::testing::TempFolder folder;
  const fs::path dir = folder.path();
  EXPECT_TRUE(forget_node_files(dir));  // an empty folder
  EXPECT_TRUE(entries(dir).empty());

  for (std::string_view name : node_files) touch(dir / name);
  fs::create_directories(dir / "portals" / "deep" / "deeper");
  touch(dir / "portals" / "mine.portal");
  touch(dir / "portals" / "deep" / "deeper" / "x.portal");
  touch(dir / "quillmere-core-12.log");
  touch(dir / "enable-input-diagnostics");
  touch(dir / "config-12.tmp");
  fs::create_directories(dir / "crashes" / "service");
  ASSERT_TRUE(forget_node_files(dir));
  EXPECT_EQ(entries(dir),
            (std::set<std::string>{"quillmere-core-12.log", "enable-input-diagnostics",
                                   "config-12.tmp", "crashes"}));
  EXPECT_TRUE(forget_node_files(dir));  // again: everything counts as absent
}

TEST(ForgetNodeFiles, StopsAtTheFirstEntryThatCannotBeDeleted) {
  base::testing::TempFolder folder;
  const fs::path dir = folder.path();
  for (std::string_view name : node_files) touch(dir / name);
  fs::remove(dir / "identity.json");
  fs::create_directories(dir / "identity.json" / "inside");
  auto failed = forget_node_files(dir);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Could not delete identity.json: ", 0), 0u) << failed.error();
  EXPECT_FALSE(fs::exists(dir / "config.json"));
  EXPECT_TRUE(fs::exists(dir / "mesh.json"));
  EXPECT_TRUE(fs::exists(dir / "node-stopped"));
}

#if !defined(_WIN32)
TEST(ForgetNodeFiles, ALinkInThePortalsPlaceGoesWithoutWhatItPointsAt) {
  base::testing::TempFolder folder, elsewhere;
  touch(elsewhere.path() / "keep.portal");
  fs::create_directory_symlink(elsewhere.path(), folder.path() / "portals");
  ASSERT_TRUE(forget_node_files(folder.path()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder.path() / "portals")));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "keep.portal"));
}
#endif

}  // namespace
}  // namespace quillmere::service
