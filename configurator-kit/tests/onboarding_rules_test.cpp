// What the onboarding view draws for the checklist's states: visibility and dividers, the marks
// and texts of each row, the actions and the crash-data switch.
#include "quillmere/configurator_kit/onboarding_rules.hpp"

#include <gtest/gtest.h>

#include "quillmere/configurator_kit/loc/loc.hpp"

namespace quillmere::configurator_kit {
namespace {

const Loc& english() {
  static const Loc loc("en-US");
  return loc;
}

using P = OnboardingPage;

TEST(OnboardingPage, RunningServiceNotYetConnected) {
  OnboardingChecklist c;
  c.service = ServiceRow::Done;
  c.start = StartRow::None;
  c.node = NodeRow::Starting;
  c.crash_data = CrashDataRow::Unknown;
  const auto page = P::of(c, false, true, std::nullopt, english());
  EXPECT_EQ(page.title, "Set up Quillmere");
  EXPECT_FALSE(page.continue_enabled);
  EXPECT_FALSE(page.rows[P::ProgramFiles].visible);
  EXPECT_FALSE(page.rows[P::Service].visible);
  EXPECT_FALSE(page.rows[P::Start].visible);
  ASSERT_TRUE(page.rows[P::Node].visible);
  EXPECT_FALSE(page.rows[P::Node].divider);  // the first visible row
  EXPECT_EQ(page.rows[P::Node].mark, StepMark::InProgress);
  EXPECT_EQ(page.rows[P::Node].detail, "Starting the Quillmere service…");
  EXPECT_TRUE(page.rows[P::CrashData].divider);
  EXPECT_TRUE(page.rows[P::CrashData].switch_visible);
  EXPECT_FALSE(page.rows[P::CrashData].switch_enabled);
}

TEST(OnboardingPage, ProgramFilesRowDisablesInstall) {
  OnboardingChecklist c;
  c.move_to_program_files = true;
  const auto page = P::of(c, false, true, std::nullopt, english());
  EXPECT_TRUE(page.rows[P::ProgramFiles].visible);
  EXPECT_EQ(page.rows[P::ProgramFiles].mark, StepMark::Failed);
  EXPECT_FALSE(page.rows[P::ProgramFiles].detail.empty());
  EXPECT_TRUE(page.rows[P::Service].divider);
  EXPECT_EQ(page.rows[P::Service].action, "Install");
  EXPECT_FALSE(page.rows[P::Service].action_enabled);
  EXPECT_TRUE(page.rows[P::Node].divider);
}

TEST(OnboardingPage, FailuresWithoutAStoredErrorUseTheirOwnTexts) {
  OnboardingChecklist c;
  c.service = ServiceRow::Cancelled;
  auto page = P::of(c, false, true, std::nullopt, english());
  EXPECT_EQ(page.rows[P::Service].mark, StepMark::Attention);
  EXPECT_EQ(page.rows[P::Service].detail,
            "Installation was cancelled. Quillmere needs administrator approval to install its "
            "service.");
  EXPECT_EQ(page.rows[P::Service].action, "Try again");
  EXPECT_TRUE(page.rows[P::Service].action_enabled);

  c.service = ServiceRow::Done;
  c.start = StartRow::Cancelled;
  c.node = NodeRow::WaitingForStart;
  page = P::of(c, false, true, std::nullopt, english());
  EXPECT_FALSE(page.rows[P::Start].divider);  // first visible row
  EXPECT_EQ(page.rows[P::Start].detail,
            "The start was cancelled. The Configurator needs administrator approval to start the "
            "service.");
  EXPECT_TRUE(page.rows[P::Node].divider);
}

TEST(OnboardingPage, CrashDataSaveFailureKeepsTheSwitch) {
  OnboardingChecklist c;
  c.service = ServiceRow::Done;
  c.node = NodeRow::Ready;
  c.crash_data = CrashDataRow::Needed;
  const auto page =
      P::of(c, true, false, IpcFailure{std::nullopt, std::string("disk full")}, english());
  const auto& row = page.rows[P::CrashData];
  EXPECT_EQ(row.mark, StepMark::Attention);
  EXPECT_EQ(row.detail, "Couldn't save your choice: disk full");
  EXPECT_TRUE(row.switch_visible);
  EXPECT_FALSE(row.switch_on);
  EXPECT_TRUE(row.switch_enabled);
  c.crash_data = CrashDataRow::Done;
  const auto done = P::of(c, true, false, std::nullopt, english()).rows[P::CrashData];
  EXPECT_EQ(done.detail, "Answered");
  EXPECT_FALSE(done.switch_visible);
}

}  // namespace
}  // namespace quillmere::configurator_kit
