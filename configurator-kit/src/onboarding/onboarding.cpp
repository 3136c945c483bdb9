// The onboarding checklist, its rows and the controller that installs, starts and saves.

#include "quillmere/configurator_kit/onboarding.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quillmere::configurator_kit {

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

bool installed(ServiceState s) {
  return s == ServiceState::Stopped || s == ServiceState::Pending || s == ServiceState::Running;
}
bool up(ServiceState s) { return s == ServiceState::Pending || s == ServiceState::Running; }

}  // namespace

// ---- the Node model

std::optional<CrashReportingConsent> NodeStoreOnboarding::configured_crash_reporting() const {
  const NodeSlices slices = store_.slices();
  if (!slices.node_config) return std::nullopt;
  return slices.node_config->crash_reporting;
}

asio::awaitable<std::optional<IpcFailure>> NodeStoreOnboarding::set_crash_reporting_async(
    bool enabled) {
  co_return co_await store_.set_crash_reporting_async(enabled);
}

// ---- the checklist

bool OnboardingChecklist::can_install() const {
  return !move_to_program_files &&
         (service == ServiceRow::Install || service == ServiceRow::Cancelled ||
          service == ServiceRow::Failed);
}

bool OnboardingChecklist::can_start() const {
  return !move_to_program_files && (start == StartRow::Start || start == StartRow::Cancelled ||
                                    start == StartRow::Failed || start == StartRow::TimedOut);
}

CrashDataRow OnboardingChecklist::crash_data_step(std::optional<CrashReportingConsent> consent) {
  if (!consent) return CrashDataRow::Unknown;
  return *consent == CrashReportingConsent::Unanswered ? CrashDataRow::Needed : CrashDataRow::Done;
}

StartRow OnboardingChecklist::start_step(const OnboardingInputs& inputs, ServiceRow service) {
  if (service != ServiceRow::Done) return StartRow::None;
  const StartOperation op = inputs.start.operation;
  const bool failed = op == StartOperation::Cancelled || op == StartOperation::Failed ||
                      op == StartOperation::TimedOut;
  // A failure is forgotten once the service runs.
  if (failed && up(inputs.service)) return StartRow::None;
  switch (op) {
    case StartOperation::AwaitingApproval:
      return StartRow::AwaitingApproval;
    case StartOperation::Starting:
      return StartRow::Starting;
    case StartOperation::Cancelled:
      return StartRow::Cancelled;
    case StartOperation::Failed:
      return StartRow::Failed;
    case StartOperation::TimedOut:
      return StartRow::TimedOut;
    case StartOperation::Done:
      if (up(inputs.service)) return StartRow::Done;
      break;
    case StartOperation::Idle:
      break;
  }
  return inputs.service == ServiceState::Stopped ? StartRow::Start : StartRow::None;
}

NodeRow OnboardingChecklist::node_step(const OnboardingInputs& inputs, ServiceRow service,
                                       StartRow start) {
  if (service != ServiceRow::Done) return NodeRow::WaitingForService;
  if (start == StartRow::Start || start == StartRow::AwaitingApproval ||
      start == StartRow::Starting || start == StartRow::Cancelled || start == StartRow::Failed ||
      start == StartRow::TimedOut)
    return NodeRow::WaitingForStart;
  if (inputs.failure == ConnectionFailure::AccessDenied) return NodeRow::AccessDenied;
  if (inputs.failure == ConnectionFailure::Refused || inputs.failure == ConnectionFailure::Protocol)
    return NodeRow::Refused;
  if (inputs.service == ServiceState::Stopped) return NodeRow::ServiceStopped;
  if (inputs.service == ServiceState::Running && inputs.service_up_for &&
      *inputs.service_up_for > onboarding_start_limit)
    return NodeRow::StartTimedOut;
  return NodeRow::Starting;
}

OnboardingChecklist OnboardingChecklist::derive(const OnboardingInputs& inputs) {
  OnboardingChecklist c;
  c.crash_data = crash_data_step(inputs.crash_reporting);
  if (inputs.connection == ConnectionState::Connected) {
    c.service = ServiceRow::Done;
    c.node = NodeRow::Ready;
    c.start = StartRow::Done;
    return c;
  }
  switch (inputs.install.operation) {
    case InstallOperation::AwaitingApproval:
      c.service = ServiceRow::AwaitingApproval;
      break;
    case InstallOperation::Installing:
      c.service = ServiceRow::Installing;
      break;
    case InstallOperation::Cancelled:
      c.service = ServiceRow::Cancelled;
      break;
    case InstallOperation::Failed:
      c.service = ServiceRow::Failed;
      break;
    case InstallOperation::Idle:
      c.service = installed(inputs.service) ? ServiceRow::Done : ServiceRow::Install;
      break;
  }
  if ((c.service == ServiceRow::Cancelled || c.service == ServiceRow::Failed) &&
      installed(inputs.service))
    c.service = ServiceRow::Done;
  c.start = start_step(inputs, c.service);
  c.node = node_step(inputs, c.service, c.start);
  if (c.service == ServiceRow::Cancelled || c.service == ServiceRow::Failed)
    c.error = inputs.install.error;
  if (c.start == StartRow::Cancelled || c.start == StartRow::Failed ||
      c.start == StartRow::TimedOut)
    c.start_error = inputs.start.error;
  c.move_to_program_files = inputs.location == InstallLocation::WrongFolder;
  return c;
}

// ---- visibility

void OnboardingVisibility::update(const OnboardingChecklist& checklist, ConnectionState state,
                                  bool has_been_connected) {
  if (state == ConnectionState::Connecting) return;
  if (checklist.crash_data == CrashDataRow::Needed ||
      (!checklist.complete() && (!has_been_connected || checklist.service != ServiceRow::Done)))
    presented_ = true;
}

bool OnboardingVisibility::continue_with(const OnboardingChecklist& checklist) {
  if (!checklist.complete()) return false;
  presented_ = false;
  return true;
}

// ---- the controller

OnboardingController::OnboardingController(OnboardingNodeModel& node,
                                           OnboardingRegistrar& registrar,
                                           base::clock::Duration poll_period, TimeSource clock)
    : node_(node),
      registrar_(registrar),
      poll_period_(poll_period),
      clock_(clock ? std::move(clock) : TimeSource([] { return base::clock::Clock::now(); })) {}

OnboardingChecklist OnboardingController::checklist() const {
  std::lock_guard lock(mutex_);
  return checklist_;
}
bool OnboardingController::crash_data_choice() const {
  std::lock_guard lock(mutex_);
  return crash_data_choice_;
}
void OnboardingController::set_crash_data_choice(bool on) {
  std::lock_guard lock(mutex_);
  crash_data_choice_ = on;
}
std::optional<IpcFailure> OnboardingController::crash_data_failure() const {
  std::lock_guard lock(mutex_);
  return crash_data_failure_;
}
bool OnboardingController::can_continue() const {
  std::lock_guard lock(mutex_);
  return checklist_.other_rows_done() && checklist_.crash_data != CrashDataRow::Unknown;
}
bool OnboardingController::presented() const {
  std::lock_guard lock(mutex_);
  return visibility_.presented();
}

void OnboardingController::add_changed(std::function<void()> handler) {
  std::lock_guard lock(handlers_mutex_);
  changed_.push_back(std::move(handler));
}

void OnboardingController::raise_changed() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(handlers_mutex_);
    handlers = changed_;
  }
  for (const auto& handler : handlers) handler();
}

std::optional<CrashReportingConsent> OnboardingController::consent_locked() const {
  const auto configured = node_.configured_crash_reporting();
  if (!configured) return std::nullopt;
  if (*configured == CrashReportingConsent::On || *configured == CrashReportingConsent::Off)
    return configured;
  // An answer saved here counts before the service reports it back.
  if (saved_answer_) return saved_answer_;
  return CrashReportingConsent::Unanswered;
}

void OnboardingController::refresh() {
  const ServiceState service = registrar_.query_service();
  const InstallLocation location = registrar_.check_location();
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    if (up(service)) {
      if (!up_since_) up_since_ = clock_();
    } else {
      up_since_.reset();
    }
    OnboardingInputs inputs;
    inputs.location = location;
    inputs.service = service;
    inputs.connection = node_.state();
    inputs.failure = node_.failure();
    if (up_since_) inputs.service_up_for = clock_() - *up_since_;
    inputs.install = install_;
    inputs.start = start_;
    inputs.crash_reporting = consent_locked();
    const OnboardingChecklist next = OnboardingChecklist::derive(inputs);
    visibility_.update(next, node_.state(), node_.has_been_connected());
    changed = next != checklist_;
    checklist_ = next;
  }
  if (changed) raise_changed();
}

asio::awaitable<void> OnboardingController::run_async() {
  auto executor = co_await asio::this_coro::executor;
  base::clock::Timer timer(executor);
  for (;;) {
    refresh();
    timer.expires_after(poll_period_);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> OnboardingController::install_async(std::stop_token cancel) {
  refresh();
  {
    std::lock_guard lock(mutex_);
    if (!checklist_.can_install() || install_.operation == InstallOperation::AwaitingApproval ||
        install_.operation == InstallOperation::Installing)
      co_return;
    install_ = {InstallOperation::AwaitingApproval, std::nullopt};
  }
  refresh();
  InstallStageCallback progress = [this](InstallStage stage) {
    {
      std::lock_guard lock(mutex_);
      install_ = {stage == InstallStage::Installing ? InstallOperation::Installing
                                                    : InstallOperation::AwaitingApproval,
                  std::nullopt};
    }
    refresh();
  };
  auto running = registrar_.install_async(std::move(progress), cancel);
  const RegistrarResult<InstallError> result = co_await std::move(running);
  // A cancellation is reported like a declined prompt.
  const std::optional<InstallError> error =
      result ? *result : std::optional<InstallError>(InstallError{InstallErrorCode::Cancelled, {}});
  {
    std::lock_guard lock(mutex_);
    if (!error)
      install_ = {};
    else if (error->code == InstallErrorCode::Cancelled)
      install_ = {InstallOperation::Cancelled, error};
    else
      install_ = {InstallOperation::Failed, error};
  }
  refresh();
}

asio::awaitable<void> OnboardingController::start_service_async(std::stop_token cancel) {
  refresh();
  {
    std::lock_guard lock(mutex_);
    if (!checklist_.can_start() || start_.operation == StartOperation::AwaitingApproval ||
        start_.operation == StartOperation::Starting ||
        install_.operation == InstallOperation::AwaitingApproval ||
        install_.operation == InstallOperation::Installing)
      co_return;
    start_ = {StartOperation::AwaitingApproval, std::nullopt};
  }
  refresh();
  InstallStageCallback progress = [this](InstallStage stage) {
    {
      std::lock_guard lock(mutex_);
      start_ = {stage == InstallStage::Installing ? StartOperation::Starting
                                                  : StartOperation::AwaitingApproval,
                std::nullopt};
    }
    refresh();
  };
  auto running = registrar_.start_service_async(std::move(progress), cancel);
  const RegistrarResult<ServiceControlError> result = co_await std::move(running);
  const std::optional<ServiceControlError> error =
      result ? *result
             : std::optional<ServiceControlError>(
                   ServiceControlError{ServiceControlCode::Unexpected, {}, true});
  {
    std::lock_guard lock(mutex_);
    if (!error)
      start_ = {StartOperation::Done, std::nullopt};
    else if (error->cancelled)
      start_ = {StartOperation::Cancelled, error};
    else if (error->is_timeout())
      start_ = {StartOperation::TimedOut, error};
    else
      start_ = {StartOperation::Failed, error};
  }
  refresh();
}

asio::awaitable<bool> OnboardingController::continue_async() {
  refresh();
  bool choice = true;
  bool needed = false;
  {
    std::lock_guard lock(mutex_);
    if (!checklist_.other_rows_done() || checklist_.crash_data == CrashDataRow::Unknown)
      co_return false;
    choice = crash_data_choice_;
    crash_data_failure_.reset();
    needed = checklist_.crash_data == CrashDataRow::Needed;
  }
  if (needed) {
    auto saving = node_.set_crash_reporting_async(choice);
    const std::optional<IpcFailure> failure = co_await std::move(saving);
    {
      std::lock_guard lock(mutex_);
      crash_data_failure_ = failure;
      if (!failure) saved_answer_ = choice ? CrashReportingConsent::On : CrashReportingConsent::Off;
    }
    refresh();
    if (failure) {
      raise_changed();
      co_return false;
    }
  }
  bool left = false;
  {
    std::lock_guard lock(mutex_);
    left = visibility_.continue_with(checklist_);
  }
  if (left) raise_changed();
  co_return left;
}

}  // namespace quillmere::configurator_kit
