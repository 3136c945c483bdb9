// What the onboarding view shows for one state of the checklist: title, rows and Continue.

#include "quillmere/configurator_kit/onboarding_rules.hpp"

#include "quillmere/configurator_kit/elevated_child.hpp"
#include "quillmere/configurator_kit/loc/loc.hpp"

namespace quillmere::configurator_kit {

namespace {

std::string text_of(const Loc& loc, Msg id) { return std::string(loc[id]); }

std::string install_text(const Loc& loc, const std::optional<InstallError>& error,
                         InstallErrorCode fallback) {
  return InstallErrorText::text_for(loc, error.value_or(InstallError{fallback, std::nullopt}));
}

std::string control_text(const Loc& loc, const std::optional<ServiceControlError>& error,
                         ServiceControlError fallback) {
  return ServiceControlText::text_for(loc, error.value_or(std::move(fallback)));
}

void service_row(StepRowContent& r, const OnboardingChecklist& c, const Loc& loc) {
  const bool enabled = !c.move_to_program_files;
  switch (c.service) {
    case ServiceRow::Install:
      r.mark = StepMark::ToDo;
      r.detail = text_of(loc, Msg::ServiceHint);
      r.action = text_of(loc, Msg::ServiceInstall);
      r.action_enabled = enabled;
      break;
    case ServiceRow::AwaitingApproval:
      r.mark = StepMark::InProgress;
      r.detail = text_of(loc, Msg::ServiceAwaitingApproval);
      break;
    case ServiceRow::Installing:
      r.mark = StepMark::InProgress;
      r.detail = text_of(loc, Msg::ServiceInstalling);
      break;
    case ServiceRow::Cancelled:
      r.mark = StepMark::Attention;
      r.detail = install_text(loc, c.error, InstallErrorCode::Cancelled);
      r.action = text_of(loc, Msg::ServiceRetry);
      r.action_enabled = enabled;
      break;
    case ServiceRow::Failed:
      r.mark = StepMark::Failed;
      r.detail = install_text(loc, c.error, InstallErrorCode::Unexpected);
      r.action = text_of(loc, Msg::ServiceRetry);
      r.action_enabled = enabled;
      break;
    case ServiceRow::Done:
      r.mark = StepMark::Done;
      r.detail = text_of(loc, Msg::RowDone);
      break;
  }
}

void start_row(StepRowContent& r, const OnboardingChecklist& c, const Loc& loc) {
  const bool enabled = c.can_start();
  auto retry = [&](StepMark mark, ServiceControlError fallback) {
    r.mark = mark;
    r.detail = control_text(loc, c.start_error, std::move(fallback));
    r.action = text_of(loc, Msg::ServiceRetry);
    r.action_enabled = enabled;
  };
  switch (c.start) {
    case StartRow::None:
      break;
    case StartRow::Start:
      r.mark = StepMark::ToDo;
      r.detail = text_of(loc, Msg::StartHint);
      r.action = text_of(loc, Msg::StartAction);
      r.action_enabled = enabled;
      break;
    case StartRow::AwaitingApproval:
      r.mark = StepMark::InProgress;
      r.detail = text_of(loc, Msg::StartAwaitingApproval);
      break;
    case StartRow::Starting:
      r.mark = StepMark::InProgress;
      r.detail = text_of(loc, Msg::StartStarting);
      break;
    case StartRow::Cancelled:
      retry(StepMark::Attention, {ServiceControlCode::Unexpected, std::nullopt, true});
      break;
    case StartRow::Failed:
      retry(StepMark::Failed, {ServiceControlCode::Refused, std::nullopt, false});
      break;
    case StartRow::TimedOut:
      retry(StepMark::Attention, {ServiceControlCode::Timeout, std::nullopt, false});
      break;
    case StartRow::Done:
      r.mark = StepMark::Done;
      r.detail = text_of(loc, Msg::RowDone);
      break;
  }
}

void node_row(StepRowContent& r, NodeRow node, const Loc& loc) {
  struct Look {
    StepMark mark;
    Msg detail;
  };
  static constexpr Look looks[] = {
      {StepMark::ToDo, Msg::NodeWaitingForService}, {StepMark::ToDo, Msg::NodeWaitingForStart},
      {StepMark::InProgress, Msg::NodeStarting},    {StepMark::Done, Msg::NodeReady},
      {StepMark::Failed, Msg::NodeServiceStopped},  {StepMark::Attention, Msg::NodeStartTimedOut},
      {StepMark::Failed, Msg::NodeAccessDenied},    {StepMark::Failed, Msg::NodeRefused},
  };
  const auto& look = looks[static_cast<int>(node)];
  r.mark = look.mark;
  r.detail = text_of(loc, look.detail);
}

}  // namespace

OnboardingPage OnboardingPage::of(const OnboardingChecklist& c, bool can_continue, bool choice,
                                  const std::optional<IpcFailure>& crash_failure, const Loc& loc) {
  OnboardingPage page;
  page.title = text_of(loc, Msg::OnboardingTitle);
  page.subtitle = text_of(loc, Msg::OnboardingSubtitle);
  page.continue_text = text_of(loc, Msg::OnboardingContinue);
  page.continue_enabled = can_continue;

  const bool service_shown = c.service != ServiceRow::Done;
  const bool start_shown = c.start != StartRow::None;

  auto& files = page.rows[ProgramFiles];
  files.visible = c.move_to_program_files;
  files.mark = StepMark::Failed;
  files.title = text_of(loc, Msg::LocationTitle);
  files.detail = text_of(loc, Msg::LocationHint);

  auto& service = page.rows[Service];
  service.visible = service_shown;
  service.divider = c.move_to_program_files;
  service.title = text_of(loc, Msg::ServiceTitle);
  service_row(service, c, loc);

  auto& start = page.rows[Start];
  start.visible = start_shown;
  start.divider = c.move_to_program_files || service_shown;
  start.title = text_of(loc, Msg::StartTitle);
  start_row(start, c, loc);

  auto& node = page.rows[Node];
  node.visible = true;
  node.divider = c.move_to_program_files || service_shown || start_shown;
  node.title = text_of(loc, Msg::NodeTitle);
  node_row(node, c.node, loc);

  auto& crash = page.rows[CrashData];
  crash.visible = true;
  crash.divider = true;
  crash.title = text_of(loc, Msg::CrashDataTitle);
  switch (c.crash_data) {
    case CrashDataRow::Needed:
      if (crash_failure) {
        crash.mark = StepMark::Attention;
        crash.detail = loc.format(Msg::CrashDataError, {loc.for_failure(*crash_failure)});
      } else {
        crash.detail = text_of(loc, Msg::CrashDataHint);
      }
      crash.switch_visible = true;
      crash.switch_on = choice;
      crash.switch_enabled = can_continue;
      break;
    case CrashDataRow::Done:
      crash.mark = StepMark::Done;
      crash.detail = text_of(loc, Msg::CrashDataDone);
      break;
    case CrashDataRow::Unknown:
      crash.detail = text_of(loc, Msg::CrashDataHint);
      crash.switch_visible = true;
      crash.switch_on = choice;
      break;
  }
  return page;
}

}  // namespace quillmere::configurator_kit
