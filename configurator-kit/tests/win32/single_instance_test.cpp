// One Configurator per user and session on Windows: the lock file held without sharing, and a
// launch handed over the named pipe to the listener of the instance that holds it.
#include "quillmere/configurator_kit/single_instance.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>

namespace quillmere::configurator_kit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WindowsConfiguratorInstance, ASecondStartHandsItsLinkOverThePipe) {
  std::random_device random;
  const fs::path folder =
      fs::temp_directory_path() / ("quillmere-test-" + std::to_string(random()));
  const auto location = ConfiguratorInstance::locate("TEST-" + std::to_string(random()), folder);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ConfiguratorInstance::Argument> received;
  auto first = ConfiguratorInstance::start_or_forward(
      location.lock_path, location.pipe_name, std::nullopt,
      [&](const ConfiguratorInstance::Argument& a) {
        std::lock_guard lock(mutex);
        received.push_back(a);
        changed.notify_all();
      },
      3000ms);
  ASSERT_TRUE(first && *first) << (first ? "forwarded" : first.error().message);
  // The lock is held: a second start in this process forwards too.
  auto second = ConfiguratorInstance::start_or_forward(location.lock_path, location.pipe_name,
                                                       "quillmere://join?x=1", nullptr, 3000ms);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(*second);
  EXPECT_TRUE(ConfiguratorInstance::forward(location.pipe_name, std::nullopt));
  const auto too_long = ConfiguratorInstance::forward(location.pipe_name, std::string(513, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, InstanceError::Kind::InvalidData);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return received.size() >= 2; }));
    EXPECT_EQ(received,
              (std::vector<ConfiguratorInstance::Argument>{"quillmere://join?x=1", std::nullopt}));
  }
  (*first)->dispose();
  auto after = ConfiguratorInstance::start_or_forward(location.lock_path, location.pipe_name,
                                                      std::nullopt, nullptr, 3000ms);
  ASSERT_TRUE(after && *after);  // the lock was released
  after->reset();
  EXPECT_TRUE(fs::exists(location.lock_path));
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

TEST(WindowsConfiguratorInstance, TheScopeIsTheUsersSidAndTheSessionANumber) {
  const std::string scope = ConfiguratorInstance::user_scope();
  EXPECT_TRUE(scope.starts_with("S-1-")) << scope;
  EXPECT_EQ(ConfiguratorInstance::session().find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace quillmere::configurator_kit
