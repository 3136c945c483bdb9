#include "quillmere/service/update_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "quillmere/base/testing/file_modes.hpp"
#include "quillmere/base/testing/read_file.hpp"

namespace quillmere::service::update_store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using base::testing::read_file;

class UpdateStoreFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quillmere-update-store-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  fs::path file() const { return dir_ / "update-check.json"; }
  void write(const std::string& text) {
    std::ofstream(file(), std::ios::binary) << text;
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  }
  Saved loaded() {
    auto store = load(dir_);
    return **store->saved().lock();
  }
  // Makes every save fail: the storage refuses a data folder others can write.
  void refuse_saves() { fs::permissions(dir_, fs::perms::all); }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    return names;
  }

  fs::path dir_;
};

const AvailableUpdate v020{"0.2.0", "notes", "https://e.com/0.2.0"};
const AvailableUpdate v030{"0.3.0", "", "https://e.com/0.3.0"};

TEST_F(UpdateStoreFile, WritesThePrettyFormWithEveryKeyAndNoFinalLineEnd) {
  auto store = load(dir_);
  ASSERT_TRUE(save(*store, Saved{"n-1", 1700000000, v020, std::nullopt}));
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"node_hash\": \"n-1\",\n"
            "  \"last_check\": 1700000000,\n"
            "  \"available\": {\n"
            "    \"version\": \"0.2.0\",\n"
            "    \"release_notes\": \"notes\",\n"
            "    \"download_url\": \"https://e.com/0.2.0\"\n"
            "  },\n"
            "  \"notified_version\": null\n"
            "}");
  ASSERT_TRUE(save(*store, Saved{}));
  EXPECT_EQ(read_file(file()),
            "{\n  \"node_hash\": null,\n  \"last_check\": null,\n  \"available\": null,\n"
            "  \"notified_version\": null\n}");
  EXPECT_EQ(loaded(), Saved{});
}

TEST_F(UpdateStoreFile, IsLenientAboutPresenceAndStrictAboutForm) {
  struct Case {
    const char* name;
    const char* text;
    Saved expected;
  };
  const Case cases[] = {
      {"empty object", "{}", {}},
      {"only other keys", R"({"theme":"dark","count":[1,2]})", {}},
      {"nulls", R"({"node_hash":null,"last_check":null,"available":null})", {}},
      {"values and trailing white space",
       "{\"node_hash\":\"h\",\"last_check\":5,\"notified_version\":\"0.1.0\",\"available\":"
       "{\"version\":\"0.2.0\",\"download_url\":\"https://e.com/0.2.0\"}} \n",
       {"h", 5, AvailableUpdate{"0.2.0", "", "https://e.com/0.2.0"}, "0.1.0"}},
      {"negative last_check", R"({"node_hash":"h","last_check":-1})", {}},
      {"fractional last_check", R"({"node_hash":"h","last_check":1.5})", {}},
      {"over-large last_check", R"({"node_hash":"h","last_check":18446744073709551616})", {}},
      {"node_hash twice", R"({"node_hash":"h","node_hash":"i"})", {}},
      {"available without download_url",
       R"({"node_hash":"h","available":{"version":"1.0.0"}})",
       {}},
      {"text after the object", R"({"node_hash":"h"}x)", {}},
      {"an array", R"(["h",1,null,null])", {}},
      {"not JSON", "node_hash=h", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    EXPECT_EQ(loaded(), c.expected);
    EXPECT_EQ(read_file(file()), c.text) << "load leaves the file as it was";
  }
  fs::remove(file());
  EXPECT_EQ(loaded(), Saved{});
  EXPECT_TRUE(entries().empty());
}

TEST_F(UpdateStoreFile, TheNodeHashIsMadeOnceAndSavedWithItsFirstUse) {
  write(R"({"node_hash":"h","node_hash":"h"})");
  auto store = load(dir_);
  auto hash = node_hash(*store);
  ASSERT_TRUE(hash) << hash.error().text();
  EXPECT_TRUE(std::regex_match(
      *hash, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(node_hash(*store), hash);
  EXPECT_EQ(load(dir_)->saved().lock().value()->node_hash, *hash);
}

TEST_F(UpdateStoreFile, AFailedSaveKeepsMemoryAndLeavesNoTemporaryFile) {
  if (!base::testing::file_modes_grant_access) GTEST_SKIP() << base::testing::file_modes_skip;
  auto store = load(dir_);
  ASSERT_TRUE(record_check(*store, WallTime(100s), v020));
  const Saved before = **store->saved().lock();
  const std::string file_before = read_file(file());
  refuse_saves();

  auto fresh = std::make_shared<UpdateStore>(file(), Saved{});
  auto hash = node_hash(*fresh);
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().kind, StoreError::Kind::Save);
  EXPECT_NE(hash.error().text().find("can be written by other users"), std::string::npos)
      << hash.error().text();
  EXPECT_EQ(**fresh->saved().lock(), Saved{});

  auto checked = record_check(*store, WallTime(200s), std::nullopt);
  ASSERT_FALSE(checked);
  EXPECT_EQ(**store->saved().lock(), before);
  EXPECT_FALSE(drop_available_not_newer(*store, "0.3.0"));
  EXPECT_EQ(**store->saved().lock(), before);

  // The notified version is taken in memory first, whatever the save gives.
  EXPECT_FALSE(record_notified(*store, "0.2.0"));
  EXPECT_EQ(store->saved().lock().value()->notified_version, "0.2.0");
  EXPECT_EQ(version_to_notify(*store).value(), std::nullopt);

  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_EQ(read_file(file()), file_before);
  EXPECT_EQ(entries(), std::vector<std::string>({"update-check.json"}));
}

TEST_F(UpdateStoreFile, ARecordedCheckKeepsTheHashAndTheNotifiedVersion) {
  auto store = load(dir_);
  ASSERT_TRUE(save(*store, Saved{"h", 1, v020, "0.2.0"}));
  ASSERT_TRUE(record_check(*store, WallTime(86'400s + 999ms), std::nullopt));
  EXPECT_EQ(loaded(), (Saved{"h", 86'400, std::nullopt, "0.2.0"}));
  EXPECT_EQ(last_check(*store).value(), WallTime(86'400s));
  ASSERT_TRUE(record_check(*store, WallTime(-5s), v030));
  EXPECT_EQ(loaded(), (Saved{"h", 0, v030, "0.2.0"}));
}

TEST_F(UpdateStoreFile, ALastCheckBeyondTheClockCountsAsNone) {
  write(R"({"last_check":18446744073709551615})");
  EXPECT_EQ(last_check(*load(dir_)).value(), std::nullopt);
}

TEST_F(UpdateStoreFile, WhatDeservesANoticeAndWhatIsOffered) {
  struct Case {
    const char* name;
    std::optional<AvailableUpdate> available;
    std::optional<std::string> notified;
    std::optional<std::string> to_notify;
  };
  const Case cases[] = {
      {"nothing available", std::nullopt, std::nullopt, std::nullopt},
      {"never notified", v020, std::nullopt, "0.2.0"},
      {"already notified", v020, "0.2.0", std::nullopt},
      {"newer than the notice", v030, "0.2.0", "0.3.0"},
      {"older than the notice", AvailableUpdate{"0.1.0", "", "https://e.com"}, "0.2.0",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<UpdateStore>(file(), Saved{"h", 1, c.available, c.notified});
    EXPECT_EQ(version_to_notify(*store).value(), c.to_notify);
  }
  auto store = std::make_shared<UpdateStore>(file(), Saved{"h", 1, v020, std::nullopt});
  EXPECT_EQ(available_newer_than(*store, "0.1.0").value(), v020);
  EXPECT_EQ(available_newer_than(*store, "0.2.0").value(), std::nullopt);
}

TEST_F(UpdateStoreFile, TheStartDropsAnAvailableUpdateThatIsNotNewer) {
  struct Case {
    const char* version;
    bool kept;
  };
  for (const Case c :
       {Case{"0.1.0", false}, Case{"0.0.9", false}, Case{"0.2.0", true}, Case{"latest", false}}) {
    SCOPED_TRACE(c.version);
    auto store = load(dir_);
    const AvailableUpdate offered{c.version, "", "https://e.com"};
    ASSERT_TRUE(save(*store, Saved{"h", 1, offered, std::nullopt}));
    ASSERT_TRUE(drop_available_not_newer(*store, "0.1.0"));
    const auto expected = c.kept ? std::optional(offered) : std::nullopt;
    EXPECT_EQ(store->saved().lock().value()->available, expected);
    EXPECT_EQ(loaded().available, expected);
  }
}

TEST_F(UpdateStoreFile, APoisonedLockFailsEveryOperationWithItsName) {
  auto store = load(dir_);
  try {
    auto guard = store->saved().lock();
    throw std::runtime_error("failed while holding");
  } catch (const std::runtime_error&) {
  }
  const StoreError poisoned{StoreError::Kind::Lock,
                            "update store poisoned: a thread failed while holding it"};
  EXPECT_EQ(node_hash(*store).error(), poisoned);
  EXPECT_EQ(last_check(*store).error(), poisoned);
  EXPECT_EQ(record_check(*store, WallTime(1s), std::nullopt).error(), poisoned);
  EXPECT_EQ(version_to_notify(*store).error(), poisoned);
  EXPECT_EQ(record_notified(*store, "0.2.0").error(), poisoned);
  EXPECT_EQ(save(*store, Saved{}).error(), poisoned);
}

}  // namespace
}  // namespace quillmere::service::update_store
