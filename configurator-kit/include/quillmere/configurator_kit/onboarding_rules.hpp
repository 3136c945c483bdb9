#pragma once
// What the onboarding view draws from the controller's checklist, UI-free: the title, the
// subtitle, the "Continue" button and its five step rows, each with its mark, texts, action and
// switch.

#include <array>
#include <optional>
#include <string>

#include "quillmere/configurator_kit/onboarding.hpp"

namespace quillmere::configurator_kit {

class Loc;

// The marks of a step row.
enum class StepMark : int { ToDo = 0, InProgress = 1, Done = 2, Attention = 3, Failed = 4 };

struct StepRowContent {
  bool visible = false;
  bool divider = false;
  StepMark mark = StepMark::ToDo;
  std::string title;
  std::string detail;  // empty: the detail line is hidden
  std::optional<std::string> action;
  bool action_enabled = false;
  bool switch_visible = false;
  bool switch_on = false;
  bool switch_enabled = false;
  bool operator==(const StepRowContent&) const = default;
};

struct OnboardingPage {
  // The rows, top to bottom.
  enum Row { ProgramFiles = 0, Service = 1, Start = 2, Node = 3, CrashData = 4 };

  std::string title;
  std::string subtitle;
  std::string continue_text;
  bool continue_enabled = false;
  std::array<StepRowContent, 5> rows;

  static OnboardingPage of(const OnboardingChecklist& checklist, bool can_continue,
                           bool crash_data_choice, const std::optional<IpcFailure>& crash_failure,
                           const Loc& loc);
};

}  // namespace quillmere::configurator_kit
