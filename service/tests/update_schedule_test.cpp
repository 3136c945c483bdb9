#include "quillmere/service/update_schedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillmere/base/async/task.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/base/testing/file_modes.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/platform/mock_desktop.hpp"

namespace quillmere::service::update_check {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr WallTime start_time{std::chrono::seconds(1'767'225'600)};  // 2026-01-01

// The wall clock in virtual time: it moves with the virtual clock, and can be set like the system
// clock (shift) without touching any wait.
class TestClock final : public SystemClock {
 public:
  WallTime now() const override {
    return start_time +
           std::chrono::duration_cast<WallTime::duration>(base::clock::Clock::now() -
                                                          base::clock::VirtualTime::origin) +
           shift;
  }
  WallTime::duration shift{0};
};

struct Call {
  WallTime at;
  std::string node_hash;
  std::optional<std::string> mesh_hash;
  std::optional<std::string> stored_hash;  // the node hash in the file when the query was sent
};

Found offer(const char* version) {
  return Found{version, "notes", std::string("https://e.com/") + version};
}

class UpdateSchedule : public ::testing::Test {
 protected:
  UpdateSchedule() {
    dir_ = fs::temp_directory_path() /
           ("quillmere-update-schedule-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
    desktop_->show_update_notifications();
  }
  ~UpdateSchedule() override {
    if (task_.valid()) task_.abort();
    base::clock::run_ready(io_);
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }

  void start(std::string base = "https://updates.example") {
    auto settings = *update_client::settings(true);
    settings.base_address = std::move(base);
    settings.clock = clock_;
    store_ = update_store::load(dir_);
    ScheduleParts parts{store_, replica_, desktop_, io_.get_executor(),
                        [this](UpdateClientSettings s, std::string hash,
                               std::optional<std::string> mesh) -> QueryResult {
                          EXPECT_EQ(s.version, "0.1.0");
                          calls_.push_back({clock_->now(), hash, mesh, stored_hash()});
                          if (on_query_) on_query_();
                          if (answers_.empty()) return std::nullopt;
                          auto answer = answers_.front();
                          answers_.pop_front();
                          return answer;
                        }};
    task_ = base::async::spawn(io_, "quillmere_core::test::update",
                               run_schedule(std::move(settings), std::move(parts)));
    base::clock::run_ready(io_);
  }

  std::optional<std::string> stored_hash() const {
    return update_store::load(dir_)->saved().lock().value()->node_hash;
  }
  void advance(base::clock::Duration d) { base::clock::advance(io_, d); }
  std::vector<std::string> notices() const {
    std::vector<std::string> versions;
    for (const auto& n :
         desktop_->update_notifications().value_or(std::vector<platform::UpdateNotice>{}))
      versions.push_back(n.version);
    return versions;
  }
  void write_store(const Saved& saved) {
    auto store = update_store::load(dir_);
    ASSERT_TRUE(update_store::save(*store, saved));
  }

  base::clock::VirtualTime vt_;
  base::log::TestSink sink_;
  asio::io_context io_;
  fs::path dir_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<mesh::Replica> replica_ =
      std::make_shared<mesh::Replica>("node-a", std::nullopt, 0, mesh::RegisterMap{});
  std::shared_ptr<platform::MockDesktop> desktop_ = std::make_shared<platform::MockDesktop>();
  std::shared_ptr<UpdateStore> store_;
  std::deque<QueryResult> answers_;
  std::vector<Call> calls_;
  std::function<void()> on_query_;
  base::async::Task task_;
};

TEST_F(UpdateSchedule, ChecksAtOnceThenDailyAndAnnouncesEachNewVersionOnce) {
  answers_ = {offer("0.2.0"), offer("0.2.0"), offer("0.3.0")};
  start();
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].at, start_time);
  // The node hash is made and saved before the request is sent.
  EXPECT_TRUE(calls_[0].stored_hash);
  EXPECT_EQ(calls_[0].stored_hash, calls_[0].node_hash);
  EXPECT_EQ(notices(), std::vector<std::string>{"0.2.0"});
  EXPECT_EQ(update_store::available_newer_than(*store_, "0.1.0").value(),
            (AvailableUpdate{"0.2.0", "notes", "https://e.com/0.2.0"}));
  auto succeeded = sink_.find(base::log::Level::Info, schedule_target, texts::succeeded);
  ASSERT_EQ(succeeded.size(), 1u);
  EXPECT_EQ(succeeded[0].field("update"),
            R"({"version":"0.2.0","release_notes":"notes","download_url":"https://e.com/0.2.0"})");

  advance(86'399s);
  EXPECT_EQ(calls_.size(), 1u);
  advance(1s);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1].node_hash, calls_[0].node_hash);
  EXPECT_EQ(notices(), std::vector<std::string>{"0.2.0"})
      << "the same version is not announced again";
  advance(86'400s);
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(notices(), (std::vector<std::string>{"0.2.0", "0.3.0"}));
  EXPECT_EQ(update_store::load(dir_)->saved().lock().value()->notified_version, "0.3.0");
}

TEST_F(UpdateSchedule, RetriesHourlyFromEachFailureUntilACheckSucceeds) {
  answers_ = {std::unexpected(QueryError{QueryError::Kind::Refused,
                                         "the service answered 503 Service Unavailable"}),
              std::unexpected(QueryError{QueryError::Kind::Unreachable,
                                         "Could not resolve host: updates.example"}),
              std::nullopt, std::nullopt};
  start();
  ASSERT_EQ(calls_.size(), 1u);
  auto failed = sink_.find(base::log::Level::Warn, schedule_target, texts::failed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("error"), "the service answered 503 Service Unavailable");
  EXPECT_FALSE(update_store::last_check(*store_).value());

  advance(3'599s);
  EXPECT_EQ(calls_.size(), 1u);
  advance(1s);
  ASSERT_EQ(calls_.size(), 2u);
  advance(3'600s);
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(calls_[2].at, start_time + 7'200s);
  EXPECT_EQ(sink_.find(base::log::Level::Warn, schedule_target, texts::failed).size(), 2u);
  EXPECT_EQ(update_store::last_check(*store_).value(), start_time + 7'200s);
  // After the success the next check is a day after it, not an hour.
  advance(86'399s);
  EXPECT_EQ(calls_.size(), 3u);
  advance(1s);
  EXPECT_EQ(calls_.size(), 4u);
  EXPECT_TRUE(notices().empty());
}

TEST_F(UpdateSchedule, ThisBuildsOwnVersionIsStoredAsNoUpdate) {
  write_store({"h", std::nullopt, AvailableUpdate{"0.2.0", "", "https://e.com"}, std::nullopt});
  answers_ = {offer("0.1.0")};
  start();
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].node_hash, "h");
  EXPECT_EQ(update_store::load(dir_)->saved().lock().value()->available, std::nullopt);
  EXPECT_TRUE(notices().empty());
  auto succeeded = sink_.find(base::log::Level::Info, schedule_target, texts::succeeded);
  ASSERT_EQ(succeeded.size(), 1u);
  EXPECT_EQ(succeeded[0].field("update"), "none");
}

TEST_F(UpdateSchedule, ARefusedNoticeIsOfferedAgainAfterTheNextSuccessfulCheck) {
  desktop_ = std::make_shared<platform::MockDesktop>();  // shows no notifications
  answers_ = {offer("0.2.0"), offer("0.2.0")};
  start();
  advance(86'400s);
  ASSERT_EQ(calls_.size(), 2u);
  auto refused = sink_.find(base::log::Level::Debug, schedule_target, texts::notice_refused);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[1].field("version"), "0.2.0");
  EXPECT_EQ(refused[1].field("error"), "this desktop does not show notifications");
  EXPECT_EQ(update_store::load(dir_)->saved().lock().value()->notified_version, std::nullopt);
}

TEST_F(UpdateSchedule, TheStoredLastCheckDecidesAfterARestart) {
  struct Case {
    const char* name;
    std::chrono::seconds last_check_from_now;
    std::chrono::seconds first_query_after;
  };
  const Case cases[] = {
      {"checked five minutes ago", -300s, 86'100s},
      {"checked two days ago", -172'800s, 0s},
      {"checked a year ahead (the clock was set back)", 31'536'000s, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch());
    write_store({"h", static_cast<std::uint64_t>((now + c.last_check_from_now).count()),
                 std::nullopt, std::nullopt});
    start();
    if (c.first_query_after > 0s) {
      advance(c.first_query_after - 1s);
      EXPECT_TRUE(calls_.empty());
      advance(1s);
    }
    EXPECT_EQ(calls_.size(), 1u);
    task_.abort();
    base::clock::run_ready(io_);
  }
}

TEST_F(UpdateSchedule, SettingTheClockForwardDoesNotEndTheWaitEarly) {
  start();
  ASSERT_EQ(calls_.size(), 1u);
  clock_->shift = 48h;
  advance(1h);
  EXPECT_EQ(calls_.size(), 1u);
  advance(23h);
  EXPECT_EQ(calls_.size(), 2u);
}

TEST_F(UpdateSchedule, TheMeshHashIsSentOnceTheReplicaHasOne) {
  start();
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].mesh_hash, std::nullopt);
  ASSERT_TRUE(replica_->write_register(replica_->lock(),
                                       mesh::RegisterKey::of(mesh::RegisterKind::MeshHash),
                                       mesh::RegisterValue::mesh_hash("mesh-7")));
  advance(86'400s);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1].mesh_hash, "mesh-7");
}

TEST_F(UpdateSchedule, AnOutcomeThatCannotBeSavedIsAFailure) {
  if (!base::testing::file_modes_grant_access) GTEST_SKIP() << base::testing::file_modes_skip;
  answers_ = {offer("0.2.0"), offer("0.2.0")};
  // Saves are refused from the first query on: the node hash is stored, the outcome is not.
  on_query_ = [this] { fs::permissions(dir_, fs::perms::all); };
  start();
  ASSERT_EQ(calls_.size(), 1u);
  const auto events = sink_.events();
  auto at = [&](std::string_view message) {
    return std::find_if(events.begin(), events.end(),
                        [&](const base::log::Event& e) { return e.message == message; });
  };
  ASSERT_NE(at(texts::succeeded), events.end());
  ASSERT_NE(at(texts::failed), events.end());
  EXPECT_LT(at(texts::succeeded), at(texts::failed));
  EXPECT_FALSE(update_store::last_check(*store_).value());
  EXPECT_TRUE(notices().empty());

  on_query_ = [this] { fs::permissions(dir_, fs::perms::owner_all); };
  advance(3'600s);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(update_store::last_check(*store_).value(), start_time + 3'600s);
  EXPECT_EQ(notices(), std::vector<std::string>{"0.2.0"});
}

TEST_F(UpdateSchedule, WithoutAnHttpsAddressItSaysSoOnceAndNeverQueries) {
  struct Case {
    const char* base;
    base::log::Level level;
    std::string_view message;
  };
  for (const Case c : {Case{"", base::log::Level::Info, texts::not_configured},
                       Case{"http://updates.example", base::log::Level::Warn, texts::not_https},
                       Case{"updates.example", base::log::Level::Warn, texts::not_https}}) {
    SCOPED_TRACE(c.base);
    sink_.clear();
    start(c.base);
    advance(72h);
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(sink_.find(c.level, schedule_target, c.message).size(), 1u);
    EXPECT_FALSE(fs::exists(dir_ / "update-check.json"));
    task_.abort();
    base::clock::run_ready(io_);
    EXPECT_EQ(task_.outcome(), base::async::TaskOutcome::Aborted);
  }
}

}  // namespace
}  // namespace quillmere::service::update_check
