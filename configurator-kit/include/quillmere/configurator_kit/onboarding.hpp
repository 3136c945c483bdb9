#pragma once
// The onboarding checklist: before this PC can take part in a Group, the Configurator must run
// from its installed folder, the service must be installed, running and answering, and the user
// must have answered whether crash data may be sent. The records the checklist is derived from,
// the rule that derives its rows, the rule of when it is presented (sticky until Continue), and
// the controller that re-reads its inputs, installs and starts the service and saves the answer.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "quillmere/base/clock.hpp"
#include "quillmere/configurator_kit/group_records.hpp"
#include "quillmere/configurator_kit/install_results.hpp"
#include "quillmere/configurator_kit/settings_records.hpp"
#include "quillmere/configurator_kit/store.hpp"

namespace quillmere::configurator_kit {

// An operation ended by its cancellation (the caller's stop) rather than with a result.
struct OperationCancelled {
  friend bool operator==(OperationCancelled, OperationCancelled) = default;
};
// None: the operation succeeded.
template <class E>
using RegistrarResult = std::expected<std::optional<E>, OperationCancelled>;

// What the onboarding needs of this PC's registration: the service probe, the install-location
// check, and the elevated install and start. The one place where the registrar's operations are
// adapted to the onboarding. The probe and the check may block for a short while; they are
// never called under the controller's lock. The progress callback may run on any thread.
class OnboardingRegistrar {
 public:
  virtual ~OnboardingRegistrar() = default;
  virtual ServiceState query_service() = 0;
  virtual InstallLocation check_location() = 0;
  // A declined prompt is the error 1223 (Cancelled).
  virtual asio::awaitable<RegistrarResult<InstallError>> install_async(
      InstallStageCallback progress, std::stop_token cancel) = 0;
  // A declined prompt is an error with `cancelled` set; no answer in time the code 44.
  virtual asio::awaitable<RegistrarResult<ServiceControlError>> start_service_async(
      InstallStageCallback progress, std::stop_token cancel) = 0;
};

// What the onboarding reads of the Node model and the one request it sends.
class OnboardingNodeModel {
 public:
  virtual ~OnboardingNodeModel() = default;
  virtual ConnectionState state() const = 0;
  virtual ConnectionFailure failure() const = 0;
  virtual bool has_been_connected() const = 0;
  // The crash-reporting answer of the Node's configuration; none while it has sent none.
  virtual std::optional<CrashReportingConsent> configured_crash_reporting() const = 0;
  virtual asio::awaitable<std::optional<IpcFailure>> set_crash_reporting_async(bool enabled) = 0;
};

// The main window's Node model as the onboarding reads it.
class NodeStoreOnboarding final : public OnboardingNodeModel {
 public:
  explicit NodeStoreOnboarding(NodeStore& store) : store_(store) {}
  ConnectionState state() const override { return store_.state(); }
  ConnectionFailure failure() const override { return store_.failure(); }
  bool has_been_connected() const override { return store_.has_been_connected(); }
  std::optional<CrashReportingConsent> configured_crash_reporting() const override;
  asio::awaitable<std::optional<IpcFailure>> set_crash_reporting_async(bool enabled) override;

 private:
  NodeStore& store_;
};

enum class InstallOperation : std::uint8_t {
  Idle = 0,
  AwaitingApproval = 1,
  Installing = 2,
  Cancelled = 3,
  Failed = 4,
};
enum class StartOperation : std::uint8_t {
  Idle = 0,
  AwaitingApproval = 1,
  Starting = 2,
  Cancelled = 3,
  Failed = 4,
  TimedOut = 5,
  Done = 6,
};

struct InstallProgress {
  InstallOperation operation = InstallOperation::Idle;
  std::optional<InstallError> error;
  friend bool operator==(const InstallProgress&, const InstallProgress&) = default;
};
struct StartProgress {
  StartOperation operation = StartOperation::Idle;
  std::optional<ServiceControlError> error;
  friend bool operator==(const StartProgress&, const StartProgress&) = default;
};

struct OnboardingInputs {
  InstallLocation location = InstallLocation::Installed;
  ServiceState service = ServiceState::Unknown;
  ConnectionState connection = ConnectionState::Connecting;
  ConnectionFailure failure = ConnectionFailure::None;
  // How long the service has been seen Pending or Running without a refresh in between that
  // saw another state; none while it is in neither.
  std::optional<base::clock::Duration> service_up_for;
  InstallProgress install;
  StartProgress start;
  // None while the Node model holds no configuration.
  std::optional<CrashReportingConsent> crash_reporting;
  friend bool operator==(const OnboardingInputs&, const OnboardingInputs&) = default;
};

enum class ServiceRow : std::uint8_t {
  Install = 0,
  AwaitingApproval = 1,
  Installing = 2,
  Cancelled = 3,
  Failed = 4,
  Done = 5,
};
enum class StartRow : std::uint8_t {
  None = 0,
  Start = 1,
  AwaitingApproval = 2,
  Starting = 3,
  Cancelled = 4,
  Failed = 5,
  TimedOut = 6,
  Done = 7,
};
enum class NodeRow : std::uint8_t {
  WaitingForService = 0,
  WaitingForStart = 1,
  Starting = 2,
  Ready = 3,
  ServiceStopped = 4,
  StartTimedOut = 5,
  AccessDenied = 6,
  Refused = 7,
};
enum class CrashDataRow : std::uint8_t { Unknown = 0, Needed = 1, Done = 2 };

// A running service that has not answered for longer than this has not come up.
inline constexpr base::clock::Duration onboarding_start_limit = std::chrono::seconds(30);

struct OnboardingChecklist {
  bool move_to_program_files = false;
  ServiceRow service = ServiceRow::Install;
  NodeRow node = NodeRow::WaitingForService;
  std::optional<InstallError> error;
  StartRow start = StartRow::None;
  std::optional<ServiceControlError> start_error;
  CrashDataRow crash_data = CrashDataRow::Unknown;

  bool other_rows_done() const {
    return !move_to_program_files && service == ServiceRow::Done && node == NodeRow::Ready;
  }
  bool complete() const { return other_rows_done() && crash_data == CrashDataRow::Done; }
  bool show_install() const { return service != ServiceRow::Done; }
  bool can_install() const;
  bool can_start() const;

  static OnboardingChecklist derive(const OnboardingInputs& inputs);
  static StartRow start_step(const OnboardingInputs& inputs, ServiceRow service);
  static NodeRow node_step(const OnboardingInputs& inputs, ServiceRow service, StartRow start);
  static CrashDataRow crash_data_step(std::optional<CrashReportingConsent> consent);

  friend bool operator==(const OnboardingChecklist&, const OnboardingChecklist&) = default;
};

// Whether the onboarding is presented: once set it stays until Continue finds the checklist
// complete.
class OnboardingVisibility {
 public:
  bool presented() const { return presented_; }
  // Sets the flag when the Node model is past Connecting and the crash-data answer is needed,
  // or the checklist is not complete while the model was never connected or the service is not
  // installed. Never clears it.
  void update(const OnboardingChecklist& checklist, ConnectionState state, bool has_been_connected);
  // Clears the flag when the checklist is complete; whether it did.
  bool continue_with(const OnboardingChecklist& checklist);

 private:
  bool presented_ = false;
};

class OnboardingController {
 public:
  using TimeSource = std::function<base::clock::TimePoint()>;

  // The main window gives its Node model, the registration, 1 s and no clock (the system's).
  OnboardingController(OnboardingNodeModel& node, OnboardingRegistrar& registrar,
                       base::clock::Duration poll_period, TimeSource clock = nullptr);
  OnboardingController(const OnboardingController&) = delete;
  OnboardingController& operator=(const OnboardingController&) = delete;

  // Each read under the lock.
  OnboardingChecklist checklist() const;
  bool crash_data_choice() const;
  // Set by the view when the user flips the switch; raises nothing.
  void set_crash_data_choice(bool on);
  std::optional<IpcFailure> crash_data_failure() const;
  bool can_continue() const;
  bool presented() const;

  // Called, outside the lock, after a refresh that changed the checklist, a failed save of the
  // crash-data answer, and when Continue leaves the onboarding. There is no removal.
  void add_changed(std::function<void()> handler);

  // Refreshes now, then once every poll period, until the awaiting coroutine is cancelled.
  asio::awaitable<void> run_async();
  // Re-reads the inputs now.
  void refresh();
  // Install and start the service; two quick calls start one operation. The view passes no
  // cancellation.
  asio::awaitable<void> install_async(std::stop_token cancel = {});
  asio::awaitable<void> start_service_async(std::stop_token cancel = {});
  // Saves the crash-data answer when needed and leaves the onboarding when the checklist is
  // complete; whether it was left.
  asio::awaitable<bool> continue_async();

 private:
  void raise_changed();
  std::optional<CrashReportingConsent> consent_locked() const;

  OnboardingNodeModel& node_;
  OnboardingRegistrar& registrar_;
  const base::clock::Duration poll_period_;
  const TimeSource clock_;
  mutable std::mutex mutex_;
  OnboardingVisibility visibility_;
  InstallProgress install_;
  StartProgress start_;
  OnboardingChecklist checklist_;
  std::optional<IpcFailure> crash_data_failure_;
  bool crash_data_choice_ = true;
  std::optional<base::clock::TimePoint> up_since_;
  std::optional<CrashReportingConsent> saved_answer_;
  std::mutex handlers_mutex_;
  std::vector<std::function<void()>> changed_;
};

}  // namespace quillmere::configurator_kit
