#include "quillmere/platform/portal_supervisor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quillmere/base/log.hpp"

namespace quillmere::platform {
namespace {

using namespace std::chrono_literals;
using protocol::portal_messages::CrossingStrip;
using protocol::portal_messages::PortalLayer;
using ::testing::ElementsAre;

// ---- the session view

SessionInfo info(SessionState state, SessionLock lock, std::string user, std::int64_t logon = 5) {
  return SessionInfo{1, 1024, state, lock, std::move(user), logon};
}

TEST(SessionView, FromTheInputDesktopAndTheSession) {
  using S = SessionState;
  using L = SessionLock;
  const SessionView default_unlocked{RendererDesktop::Default, false, true, 5};
  struct Case {
    const char* name;
    std::optional<std::string> desktop;
    std::optional<SessionInfo> info;
    std::optional<SessionView> view;
  } cases[] = {
      {"default, unlocked", "Default", info(S::Active, L::Unlocked, "ann"), default_unlocked},
      {"names ignore case", "dEFAULT", info(S::Active, L::Unlocked, "ann"), default_unlocked},
      {"default, locked", "Default", info(S::Active, L::Locked, "ann"),
       SessionView{RendererDesktop::Default, true, true, 5}},
      {"default, unknown flags", "Default", info(S::Active, L::Unknown, "ann"), std::nullopt},
      {"default needs a user", "Default", info(S::Active, L::Unlocked, ""), std::nullopt},
      {"default needs an active session", "Default", info(S::Connected, L::Unlocked, "ann"),
       std::nullopt},
      {"winlogon with a user", "Winlogon", info(S::Connected, L::Unknown, "ann"),
       SessionView{RendererDesktop::Winlogon, true, true, 5}},
      {"winlogon without a user", "winlogon", info(S::Active, L::Unknown, ""),
       SessionView{RendererDesktop::Winlogon, true, false, std::nullopt}},
      {"winlogon of a disconnected session", "Winlogon", info(S::Other, L::Unknown, "ann"),
       std::nullopt},
      {"a screen saver", "Screen-saver", info(S::Active, L::Unlocked, "ann"), std::nullopt},
      {"no input desktop", std::nullopt, info(S::Active, L::Unlocked, "ann"), std::nullopt},
      {"no session information", "Default", std::nullopt, std::nullopt},
      {"a short answer", "Default", SessionInfo{1, 231, S::Active, L::Unlocked, "ann", 5},
       std::nullopt},
      {"another level", "Default", SessionInfo{2, 1024, S::Active, L::Unlocked, "ann", 5},
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(session_view(c.desktop, c.info), c.view) << c.name;
}

// ---- passes over a recorded renderer

struct Recorded {
  std::vector<std::string> launches;            // desktop names
  std::vector<std::vector<std::string>> lines;  // per renderer: the kinds written
  std::optional<std::uint32_t> exit_code;       // the current renderer exits with this
  bool full = false;                            // the pipe takes nothing
  bool fail_launch = false;
  std::atomic<int> launched{0};
  std::atomic<int> ended{0};
};

std::string kind(const PortalMessage& m) {
  if (auto* p = std::get_if<PortalProgram>(&m.value)) return "program " + p->key;
  if (auto* d = std::get_if<std::vector<PortalLayer>>(&m.value)) {
    return "draw " + std::to_string(d->size());
  }
  return "crossings " + std::to_string(std::get<std::vector<CrossingStrip>>(m.value).size());
}

class FakeProcess final : public RendererProcess {
 public:
  FakeProcess(std::shared_ptr<Recorded> r, std::size_t index) : r_(std::move(r)), index_(index) {}
  std::expected<PortalWrite, std::error_code> write(const PortalMessage& m) override {
    if (r_->full) return PortalWrite{true};
    r_->lines[index_].push_back(kind(m));
    return PortalWrite{false};
  }
  std::optional<std::optional<std::uint32_t>> exited() override {
    if (!r_->exit_code) return std::nullopt;
    return std::optional(*std::exchange(r_->exit_code, std::nullopt));
  }
  void end() override { ++r_->ended; }

 private:
  std::shared_ptr<Recorded> r_;
  std::size_t index_;
};

class FakeLauncher final : public RendererLauncher {
 public:
  explicit FakeLauncher(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
  std::expected<std::unique_ptr<RendererProcess>, std::error_code> launch(
      RendererDesktop desktop) override {
    if (r_->fail_launch) return std::unexpected(std::make_error_code(std::errc::permission_denied));
    r_->launches.emplace_back(name(desktop));
    r_->lines.emplace_back();
    ++r_->launched;
    return std::make_unique<FakeProcess>(r_, r_->lines.size() - 1);
  }

 private:
  std::shared_ptr<Recorded> r_;
};

PortalProgram program(std::string key, std::uint64_t revision) {
  return PortalProgram{std::move(key), revision, {{'x'}}, {}};
}

PortalLayer layer(bool incoming) {
  PortalLayer l;
  l.incoming = incoming;
  return l;
}

struct SupervisorFixture : ::testing::Test {
  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();
  std::shared_ptr<SimulatedSession> session = std::make_shared<SimulatedSession>();
  std::shared_ptr<FailureList> failures = std::make_shared<FailureList>();
  SupervisorClock::time_point t = SupervisorClock::now();
  PortalSupervisor sup{std::make_unique<FakeLauncher>(rec), session, failures, t};
  base::log::TestSink sink;

  void pass(std::optional<PortalMessage> m = std::nullopt, std::chrono::milliseconds after = 0ms) {
    t += after;
    sup.pass(std::move(m), t);
  }
  void lock_to_winlogon() {
    session->set("Winlogon", info(SessionState::Active, SessionLock::Unknown, "user", 1));
  }
};

TEST_F(SupervisorFixture, ANewRendererGetsTheStoredStateFirst) {
  rec->fail_launch = true;
  pass(PortalMessage::crossings({CrossingStrip{}}));
  pass(PortalMessage::program(program("spiral", 1)), 1000ms);
  EXPECT_TRUE(sink.contains(base::log::Level::Warn, "quillmere_secure_desktop",
                            "could not start Windows portal renderer"));
  rec->fail_launch = false;
  pass(PortalMessage::draw({layer(false)}), 999ms);  // before the next start time: dropped
  EXPECT_TRUE(rec->launches.empty());
  pass(PortalMessage::draw({layer(false)}), 1ms);
  ASSERT_THAT(rec->launches, ElementsAre("Default"));
  EXPECT_THAT(rec->lines[0], ElementsAre("crossings 1", "program spiral", "draw 1"));
  pass(PortalMessage::draw({}), 16ms);
  EXPECT_THAT(rec->lines[0].back(), "draw 0");
}

TEST_F(SupervisorFixture, LockingMovesTheRendererToWinlogonAtOnce) {
  pass(PortalMessage::program(program("spiral", 1)));
  pass(PortalMessage::crossings({CrossingStrip{}, CrossingStrip{}}), 16ms);
  lock_to_winlogon();
  pass(PortalMessage::draw({layer(true)}), 16ms);
  EXPECT_EQ(rec->ended, 1);
  ASSERT_THAT(rec->launches, ElementsAre("Default", "Winlogon"));
  EXPECT_THAT(rec->lines[1], ElementsAre("crossings 2", "program spiral", "draw 1"));

  // Another user signing in (a new logon time) restarts it again.
  session->set("Winlogon", info(SessionState::Active, SessionLock::Unknown, "other", 2));
  pass(std::nullopt, 200ms);
  EXPECT_EQ(rec->launches.size(), 3U);
}

TEST_F(SupervisorFixture, AnotherDesktopStopsTheRendererUntilDefaultReturns) {
  pass();
  session->set("Screen-saver", info(SessionState::Active, SessionLock::Unlocked, "user", 1));
  pass(PortalMessage::draw({layer(false)}), 16ms);
  EXPECT_FALSE(sup.running());
  pass(PortalMessage::program(program("spiral", 3)), 5s);
  EXPECT_EQ(rec->launches.size(), 1U);
  session->set("Default", info(SessionState::Active, SessionLock::Unlocked, "user", 1));
  pass(std::nullopt, 16ms);
  ASSERT_EQ(rec->launches.size(), 2U);
  EXPECT_THAT(rec->lines[1], ElementsAre("program spiral"));  // stored while no renderer ran
}

TEST_F(SupervisorFixture, AProgramTheRendererCannotLoadBecomesAFailure) {
  pass(PortalMessage::program(program("broken", 42 + (1ULL << 28))));
  pass(PortalMessage::program(program("spiral", 43)));
  rec->exit_code = 0xF0000000U + 42;
  pass(std::nullopt, 1s);
  const auto taken = failures->take();
  ASSERT_EQ(taken.size(), 1U);
  EXPECT_EQ(taken[0], (PortalFailure{"broken", 42 + (1ULL << 28),
                                     "the renderer could not load the program"}));
  EXPECT_FALSE(sup.stored_programs().contains("broken"));
  EXPECT_TRUE(sink.contains(base::log::Level::Warn, "quillmere_secure_desktop",
                            "Windows portal renderer could not use a program"));
  EXPECT_FALSE(sink.contains(base::log::Level::Warn, "quillmere_secure_desktop",
                             "Windows portal renderer exited"));
  // Restarted without it.
  ASSERT_EQ(rec->launches.size(), 2U);
  EXPECT_THAT(rec->lines[1], ElementsAre("program spiral"));
}

TEST_F(SupervisorFixture, ACrashIsLoggedWithItsCodeAndRestartedASecondAfterTheLastStart) {
  pass();
  rec->exit_code = 0xC0000005;
  pass(std::nullopt, 300ms);
  const auto exited = sink.find(base::log::Level::Warn, "quillmere_secure_desktop",
                                "Windows portal renderer exited");
  ASSERT_EQ(exited.size(), 1U);
  EXPECT_EQ(exited[0].field("exit_code"), "0xC0000005");
  EXPECT_EQ(exited[0].field("desktop"), "Default");
  EXPECT_EQ(rec->launches.size(), 1U);
  pass(std::nullopt, 699ms);
  EXPECT_EQ(rec->launches.size(), 1U);
  pass(std::nullopt, 1ms);
  EXPECT_EQ(rec->launches.size(), 2U);
}

TEST_F(SupervisorFixture, OnlyANonZeroExitIsSentAsAnErrorReportAndOnlyWhileReportingRuns) {
  std::vector<std::pair<std::string, std::string>> reports;
  set_renderer_error_report([&](std::string_view message, std::string_view code) {
    reports.emplace_back(message, code);
  });
  pass();
  rec->exit_code = 0;
  pass(std::nullopt, 300ms);
  EXPECT_TRUE(reports.empty());
  pass(std::nullopt, 1s);  // restarted
  rec->exit_code = 0xC0000005;
  pass(std::nullopt, 300ms);
  EXPECT_EQ(reports, (std::vector<std::pair<std::string, std::string>>{
                         {"portal renderer exited abnormally", "0xC0000005"}}));
  set_renderer_error_report(nullptr);
  pass(std::nullopt, 1s);
  rec->exit_code = 0xC0000005;
  pass(std::nullopt, 300ms);
  EXPECT_EQ(reports.size(), 1U);
  EXPECT_EQ(rec->launches.size(), 3U);
}

TEST_F(SupervisorFixture, AFullPipeEndsTheRendererOnlyForAProgram) {
  pass();
  rec->full = true;
  pass(PortalMessage::draw({layer(false)}), 16ms);
  EXPECT_TRUE(sup.running());
  pass(PortalMessage::program(program("spiral", 1)), 16ms);
  EXPECT_FALSE(sup.running());
  EXPECT_TRUE(sink.contains(base::log::Level::Debug, "quillmere_secure_desktop",
                            "Windows portal pipe closed"));
  rec->full = false;
  pass(std::nullopt, 1s);
  ASSERT_EQ(rec->launches.size(), 2U);
  EXPECT_THAT(rec->lines[1], ElementsAre("program spiral"));
}

TEST_F(SupervisorFixture, StripsAPipeRefusedAreWrittenAgain) {
  pass();
  rec->full = true;
  pass(PortalMessage::crossings({CrossingStrip{}}), 16ms);
  pass(PortalMessage::draw({}), 16ms);
  rec->full = false;
  pass(PortalMessage::draw({}), 16ms);
  pass(std::nullopt, 200ms);
  EXPECT_THAT(rec->lines[0], ElementsAre("draw 0", "crossings 1"));
}

TEST_F(SupervisorFixture, AnIncomingFrameIsTraced) {
  pass(PortalMessage::draw({layer(true)}));
  for (const char* message : {"received incoming portal frame", "portal session for incoming flash",
                              "dispatched incoming portal frame"}) {
    EXPECT_TRUE(sink.contains(base::log::Level::Debug, "quillmere_secure_desktop", message))
        << message;
  }
  sink.clear();
  pass(PortalMessage::draw({layer(true)}), 16ms);  // not the first frame with a layer
  EXPECT_FALSE(sink.contains(base::log::Level::Debug, "quillmere_secure_desktop", "received"));
}

TEST(SupervisorThread, EndsTheRendererWhenTheLastHandleGoes) {
  auto rec = std::make_shared<Recorded>();
  auto handle = start_portal_supervisor(std::make_unique<FakeLauncher>(rec),
                                        std::make_shared<SimulatedSession>());
  ASSERT_TRUE(handle);
  ASSERT_TRUE((*handle)->queue().offer(PortalMessage::draw({})));
  for (int i = 0; i < 200 && rec->launched == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rec->launched, 1);
  handle->reset();
  for (int i = 0; i < 200 && rec->ended == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rec->ended, 1);
}

}  // namespace
}  // namespace quillmere::platform
