#include <fmt/format.h>

#include <functional>
#include <thread>

#include "quillmere/service/simulated_host.hpp"
#include "windows_host/system.hpp"

namespace quillmere::service::windows_host {

std::string status_line(const ServiceStatus& s) {
  return fmt::format(
      "service status: state={} controls={} exit_code={} specific_exit_code={} check_point={} "
      "wait_hint={} type={}",
      s.current_state, s.controls_accepted, s.win32_exit_code, s.service_specific_exit_code,
      s.check_point, s.wait_hint, s.service_type);
}

// ---- service manager

SimulatedServiceManager::SimulatedServiceManager() = default;
SimulatedServiceManager::SimulatedServiceManager(Options options) : options_(std::move(options)) {}

std::expected<void, SystemError> SimulatedServiceManager::run_dispatcher(std::string_view,
                                                                         ServiceMain service_main) {
  if (!options_.stop_on_signals) {
    std::thread(std::move(service_main)).join();
    return {};
  }
  // The signals are held before the service's threads exist, so that every thread leaves them
  // to this one.
  system::hold_stop_signals();
  std::atomic<bool> returned{false};
  std::thread control([&] {
    service_main();
    returned.store(true);
  });
  while (!returned.load()) {
    if (system::wait_for_stop_signal(std::chrono::milliseconds(50))) send_control(control_stop);
  }
  control.join();
  system::release_stop_signals();
  return {};
}

std::expected<StatusHandle, SystemError> SimulatedServiceManager::register_handler(
    std::string_view, ControlHandler handler) {
  std::lock_guard lock(mutex_);
  if (registration_failure_) return std::unexpected(*registration_failure_);
  handler_ = std::move(handler);
  return StatusHandle{1};
}

std::expected<void, SystemError> SimulatedServiceManager::set_status(StatusHandle,
                                                                     const ServiceStatus& status) {
  {
    std::lock_guard lock(mutex_);
    if (auto failing = report_failures_.find(status.current_state);
        failing != report_failures_.end())
      return std::unexpected(failing->second);
    reports_.push_back(status);
  }
  changed_.notify_all();
  if (options_.status_line) options_.status_line(status_line(status));
  return {};
}

std::optional<std::uint32_t> SimulatedServiceManager::send_control(std::uint32_t control) {
  ControlHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (!handler) return std::nullopt;
  return handler(control);
}

std::vector<ServiceStatus> SimulatedServiceManager::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

bool SimulatedServiceManager::wait_for_state(std::uint32_t state,
                                             std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    for (const auto& r : reports_)
      if (r.current_state == state) return true;
    return false;
  });
}

void SimulatedServiceManager::fail_registration(SystemError error) {
  std::lock_guard lock(mutex_);
  registration_failure_ = std::move(error);
}

void SimulatedServiceManager::fail_reports(std::uint32_t state, SystemError error) {
  std::lock_guard lock(mutex_);
  report_failures_[state] = std::move(error);
}

// ---- host system

struct SimulatedHostSystem::Shared {
  std::mutex mutex;
  std::vector<std::string> descriptors;
  std::uint32_t set = 0;
};

namespace {

class SimulatedEvent final : public NodeReadyEvent {
 public:
  SimulatedEvent(std::shared_ptr<void> name, std::shared_ptr<SimulatedHostSystem::Shared> shared)
      : name_(std::move(name)), shared_(std::move(shared)) {}
  std::expected<void, SystemError> set() override {
    std::lock_guard lock(shared_->mutex);
    ++shared_->set;
    return {};
  }

 private:
  std::shared_ptr<void> name_;
  std::shared_ptr<SimulatedHostSystem::Shared> shared_;
};

}  // namespace

SimulatedHostSystem::SimulatedHostSystem() : SimulatedHostSystem(Options{}) {}
SimulatedHostSystem::SimulatedHostSystem(Options options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {}

std::expected<std::filesystem::path, SystemError> SimulatedHostSystem::program_path() {
  if (program_failure_) return std::unexpected(*program_failure_);
  if (options_.program) return *options_.program;
  return system::running_program();
}

std::pair<std::uint32_t, std::filesystem::path> SimulatedHostSystem::windows_directory() {
  return {options_.windows_length, options_.windows};
}

std::expected<std::shared_ptr<NodeReadyEvent>, SystemError> SimulatedHostSystem::create_event(
    std::string_view name, std::string_view sddl) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->descriptors.emplace_back(sddl);
  }
  const std::string scoped =
      fmt::format("quillmere-{:016x}-{}", std::hash<std::string>{}(options_.event_scope),
                  name.substr(name.rfind('\\') + 1));
  auto held = system::hold_name(scoped);
  if (!held) return std::unexpected(held.error());
  return std::make_shared<SimulatedEvent>(std::move(*held), shared_);
}

void SimulatedHostSystem::fail_program_path(SystemError error) {
  program_failure_ = std::move(error);
}

std::vector<std::string> SimulatedHostSystem::event_descriptors() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->descriptors;
}

std::uint32_t SimulatedHostSystem::events_set() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->set;
}

// ---- sessions

namespace {

struct SimulatedToken final : Token {
  std::uint32_t pid = 0;
  TokenFacts facts;
  bool primary = false;
};

SystemError access_denied() { return SystemError{5, "Access is denied. (os error 5)"}; }

}  // namespace

SimulatedSessions::SimulatedSessions(const std::filesystem::path& windows)
    : winlogon_(windows / "System32" / "winlogon.exe") {
  sessions_[1] = SessionInfo{session_info_size, true};
  processes_.push_back(winlogon(1, 600));
}

SimulatedSessions::Process SimulatedSessions::winlogon(std::uint32_t session,
                                                       std::uint32_t pid) const {
  return Process{ProcessEntry{session, pid, "winlogon.exe", true}, winlogon_,
                 TokenFacts{true, session}, false};
}

SimulatedSessions::Process SimulatedSessions::explorer(std::uint32_t session,
                                                       std::uint32_t pid) const {
  return Process{ProcessEntry{session, pid, "explorer.exe", false},
                 winlogon_.parent_path().parent_path() / "explorer.exe", TokenFacts{false, session},
                 false};
}

void SimulatedSessions::set_one_user(bool one_user) {
  std::lock_guard lock(mutex_);
  one_user_ = one_user;
}

bool SimulatedSessions::one_user_system() {
  std::lock_guard lock(mutex_);
  return one_user_;
}

std::uint32_t SimulatedSessions::active_console_session() {
  std::lock_guard lock(mutex_);
  return console_;
}

std::expected<std::optional<SessionInfo>, SystemError> SimulatedSessions::query_session_info(
    std::uint32_t session) {
  std::lock_guard lock(mutex_);
  if (query_failure_) return std::unexpected(*query_failure_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return std::optional<SessionInfo>();
  return std::optional<SessionInfo>(it->second);
}

std::expected<std::vector<ProcessEntry>, SystemError> SimulatedSessions::enumerate_processes() {
  std::lock_guard lock(mutex_);
  std::vector<ProcessEntry> entries;
  for (const auto& p : processes_) entries.push_back(p.entry);
  return entries;
}

std::expected<std::filesystem::path, SystemError> SimulatedSessions::process_image(
    std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  for (const auto& p : processes_)
    if (p.entry.pid == pid && p.image) return *p.image;
  return std::unexpected(access_denied());
}

std::expected<std::unique_ptr<Token>, SystemError> SimulatedSessions::open_process_token(
    std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  for (const auto& p : processes_) {
    if (p.entry.pid != pid || !p.token) continue;
    auto token = std::make_unique<SimulatedToken>();
    token->pid = pid;
    token->facts = *p.token;
    return token;
  }
  return std::unexpected(access_denied());
}

std::expected<TokenFacts, SystemError> SimulatedSessions::token_facts(const Token& token) {
  return static_cast<const SimulatedToken&>(token).facts;
}

std::expected<std::unique_ptr<Token>, SystemError> SimulatedSessions::duplicate_primary(
    const Token& token) {
  const auto& from = static_cast<const SimulatedToken&>(token);
  std::lock_guard lock(mutex_);
  for (const auto& p : processes_)
    if (p.entry.pid == from.pid && p.duplicate_fails) return std::unexpected(access_denied());
  auto copy = std::make_unique<SimulatedToken>(from);
  copy->primary = true;
  duplicated_ = from.pid;
  return copy;
}

void SimulatedSessions::set_console(std::uint32_t session) {
  std::lock_guard lock(mutex_);
  console_ = session;
}

void SimulatedSessions::set_session(std::uint32_t session, SessionInfo info) {
  std::lock_guard lock(mutex_);
  sessions_[session] = info;
}

void SimulatedSessions::set_processes(std::vector<Process> processes) {
  std::lock_guard lock(mutex_);
  processes_ = std::move(processes);
}

void SimulatedSessions::fail_session_query(std::optional<SystemError> error) {
  std::lock_guard lock(mutex_);
  query_failure_ = std::move(error);
}

std::optional<std::uint32_t> SimulatedSessions::duplicated() const {
  std::lock_guard lock(mutex_);
  return duplicated_;
}

OwnedPipe& OwnedPipe::operator=(OwnedPipe&& other) noexcept {
  if (this != &other) {
    OwnedPipe dropped(std::exchange(handle_, other.release()));
  }
  return *this;
}

}  // namespace quillmere::service::windows_host
