#include "quillmere/service/settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quillmere/base/sync/poisoned_lock.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/service/config.hpp"
#include "quillmere/service/state.hpp"

namespace quillmere::service {
namespace {

namespace fs = std::filesystem;

class SettingsUpdate : public ::testing::Test {
 protected:
  SettingsUpdate() {
    domain::NodeConfig config;
    config.node_id = "desk";
    EXPECT_TRUE(config::save(folder_.path(), config));
    state_ = std::move(open_state(config, folder_.path()).value());
  }
  std::string file() const {
    std::ifstream in(folder_.path() / config::file_name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  base::testing::TempFolder folder_;
  std::shared_ptr<ServiceState> state_;
};

TEST_F(SettingsUpdate, EachUpdateSavesItsFieldAndAnEqualValueWritesNothing) {
  auto crash = settings::update_crash_reporting(*state_, false);
  ASSERT_TRUE(crash) << crash.error();
  EXPECT_EQ(crash->crash_reporting, domain::CrashReporting::off);
  EXPECT_EQ(settings::update_crash_reporting(*state_, true)->crash_reporting,
            domain::CrashReporting::on);
  EXPECT_TRUE(settings::update_mdns_enabled(*state_, true)->mdns_enabled);
  EXPECT_EQ(settings::update_bind(*state_, base::SocketAddr::v4({127, 0, 0, 1}, 9300))->bind.port(),
            9300);
  EXPECT_EQ(settings::update_network_access(*state_, {false, true})->network_access,
            (domain::NetworkAccessSetting{false, true}));
  auto chord = settings::update_layout_toggle_override(*state_, domain::Chord{30, 2});
  EXPECT_EQ(chord->layout_toggle.effective, (domain::Chord{30, 2}));
  auto cleared = settings::update_layout_toggle_override(*state_, std::nullopt);
  EXPECT_EQ(cleared->layout_toggle.override_chord, std::nullopt);
  EXPECT_EQ(cleared->layout_toggle.effective, (domain::Chord{44, 8}));
  // What was saved is what is held.
  EXPECT_EQ(config::load(folder_.path()).value(), node_config(*state_));

  // The same value again: the file is not written (a stand-in content stays).
  std::ofstream(folder_.path() / config::file_name) << "left alone";
  auto same = settings::update_mdns_enabled(*state_, true);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, node_config(*state_));
  EXPECT_EQ(file(), "left alone");
}

TEST_F(SettingsUpdate, AFailedSaveChangesNothingAndIsTriedAgain) {
  const domain::NodeConfig before = node_config(*state_);
  // The data folder replaced by a file: nothing can be saved in it.
  const fs::path data = state_->data_dir;
  fs::rename(data, data.string() + ".moved");
  std::ofstream(data) << "a file";
  auto failed = settings::update_mdns_enabled(*state_, true);
  ASSERT_FALSE(failed);
  // The storage's own text, as the request's answer shows it.
  EXPECT_EQ(failed.error(), fmt::format("data folder {} is not a folder", data.string()));
  EXPECT_EQ(node_config(*state_), before);
  fs::remove(data);
  fs::rename(data.string() + ".moved", data);
  auto retried = settings::update_mdns_enabled(*state_, true);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_TRUE(config::load(folder_.path())->mdns_enabled);
}

TEST_F(SettingsUpdate, APoisonedConfigLockFailsEveryUpdate) {
  try {
    auto held = state_->config.lock();
    throw std::runtime_error("a writer failed");
  } catch (const std::runtime_error&) {
  }
  auto failed = settings::update_bind(*state_, base::SocketAddr::v4({127, 0, 0, 1}, 9300));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "poisoned lock: another task failed inside");
  EXPECT_THROW((void)node_config(*state_), base::sync::PoisonedLock);
}

}  // namespace
}  // namespace quillmere::service
