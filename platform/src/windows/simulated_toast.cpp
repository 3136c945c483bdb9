// The simulated toast calls and the simulated console user, whose processes are real children.

#include <thread>

#include "quillmere/base/child_process.hpp"
#include "quillmere/platform/windows/toast_system.hpp"

namespace quillmere::platform::windows {
namespace {

constexpr std::uint32_t error_no_token = 1008;     // ERROR_NO_TOKEN
constexpr std::uint32_t error_invalid_handle = 6;  // ERROR_INVALID_HANDLE
constexpr std::uint32_t error_file_not_found = 2;  // ERROR_FILE_NOT_FOUND
constexpr TokenHandle the_token = 0x7001;
constexpr EnvironmentHandle the_environment = 0x7002;

// A child of this process standing in for the console user's process.
class ChildUserProcess final : public UserProcess {
 public:
  explicit ChildUserProcess(base::process::ChildProcess child) : child_(std::move(child)) {}
  // The handle closes; the child runs on, as a Windows process does. It is collected once it
  // ends (ChildProcess waits a second, then ends it), on a thread of its own.
  ~ChildUserProcess() override {
    std::thread([child = std::move(child_)]() mutable {
      (void)child.wait(std::chrono::hours(1));
    }).detach();
  }

  SystemResult<std::uint32_t> wait(std::chrono::milliseconds limit) override {
    if (child_.wait(limit)) return wait_object_0;
    return wait_timeout;
  }
  SystemResult<std::uint32_t> exit_code() override {
    const std::optional<int> code = child_.wait(std::chrono::milliseconds(0));
    if (!code) return 259;  // STILL_ACTIVE
    return static_cast<std::uint32_t>(*code);
  }
  SystemResult<> terminate(std::uint32_t) override {
    if (!child_.kill()) return std::unexpected(SystemError{5, "Access is denied"});
    return {};
  }

 private:
  base::process::ChildProcess child_;
};

}  // namespace

// ---- toasts

void SimulatedToastApi::fail(Call call, SystemError error, unsigned times) {
  std::lock_guard lock(mutex_);
  failures_[call] = {std::move(error), times};
}
void SimulatedToastApi::set_setting(std::int32_t setting) {
  std::lock_guard lock(mutex_);
  setting_ = setting;
}
void SimulatedToastApi::set_languages(std::optional<std::u16string> languages) {
  std::lock_guard lock(mutex_);
  languages_ = std::move(languages);
}
std::vector<SimulatedToastApi::Shown> SimulatedToastApi::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}
int SimulatedToastApi::initialized() const {
  std::lock_guard lock(mutex_);
  return initialized_;
}
std::size_t SimulatedToastApi::live_objects() const {
  std::lock_guard lock(mutex_);
  return objects_.size();
}

std::optional<SystemError> SimulatedToastApi::failure(Call call) {
  auto it = failures_.find(call);
  if (it == failures_.end() || it->second.second == 0) return std::nullopt;
  --it->second.second;
  return it->second.first;
}

std::optional<std::u16string> SimulatedToastApi::preferred_ui_languages() {
  std::lock_guard lock(mutex_);
  return languages_;
}
SystemResult<> SimulatedToastApi::initialize() {
  std::lock_guard lock(mutex_);
  if (auto f = failure(Call::Initialize)) return std::unexpected(*f);
  ++initialized_;
  return {};
}
void SimulatedToastApi::uninitialize() {
  std::lock_guard lock(mutex_);
  --initialized_;
}
SystemResult<> SimulatedToastApi::set_app_user_model_id(std::u16string_view id) {
  std::lock_guard lock(mutex_);
  if (auto f = failure(Call::AppId)) return std::unexpected(*f);
  app_id_ = id;
  return {};
}
SystemResult<ToastApi::Object> SimulatedToastApi::create_toast(std::u16string_view xml) {
  std::lock_guard lock(mutex_);
  if (auto f = failure(Call::CreateToast)) return std::unexpected(*f);
  objects_[next_] = std::u16string(xml);
  return next_++;
}
SystemResult<ToastApi::Object> SimulatedToastApi::create_notifier(std::u16string_view app_id) {
  std::lock_guard lock(mutex_);
  if (auto f = failure(Call::CreateNotifier)) return std::unexpected(*f);
  objects_[next_] = std::u16string(app_id);
  return next_++;
}
SystemResult<std::int32_t> SimulatedToastApi::notification_setting(Object notifier) {
  std::lock_guard lock(mutex_);
  if (auto f = failure(Call::Setting)) return std::unexpected(*f);
  if (!objects_.contains(notifier))
    return std::unexpected(SystemError{0x80004003, "Invalid pointer"});
  return setting_;
}
SystemResult<> SimulatedToastApi::show(Object notifier, Object toast) {
  std::unique_lock lock(mutex_);
  if (hang_) {
    lock.unlock();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (auto f = failure(Call::Show)) return std::unexpected(*f);
  auto n = objects_.find(notifier);
  auto t = objects_.find(toast);
  if (n == objects_.end() || t == objects_.end())
    return std::unexpected(SystemError{0x80004003, "Invalid pointer"});
  // The process's identity is what Windows files the toast under.
  shown_.push_back(Shown{app_id_, t->second});
  return {};
}
void SimulatedToastApi::release(Object object) {
  std::lock_guard lock(mutex_);
  objects_.erase(object);
}

// ---- the console user

SimulatedUserSession::SimulatedUserSession(std::filesystem::path executable,
                                           std::vector<std::string> environment)
    : executable_(std::move(executable)), environment_(std::move(environment)) {}

void SimulatedUserSession::fail(Call call, SystemError error) {
  std::lock_guard lock(mutex_);
  failures_[call] = std::move(error);
}
void SimulatedUserSession::sign_out() {
  std::lock_guard lock(mutex_);
  signed_in_ = false;
}
std::vector<SimulatedUserSession::Started> SimulatedUserSession::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}
std::size_t SimulatedUserSession::open_handles() const {
  std::lock_guard lock(mutex_);
  return tokens_ + environments_;
}

std::optional<SystemError> SimulatedUserSession::failure(Call call) {
  auto it = failures_.find(call);
  if (it == failures_.end()) return std::nullopt;
  SystemError error = std::move(it->second);
  failures_.erase(it);
  return error;
}

SystemResult<std::filesystem::path> SimulatedUserSession::own_executable() {
  std::lock_guard lock(mutex_);
  if (auto f = failure(Call::OwnExecutable)) return std::unexpected(*f);
  return executable_;
}
SystemResult<std::uint32_t> SimulatedUserSession::process_session_id() {
  std::lock_guard lock(mutex_);
  if (auto f = failure(Call::SessionId)) return std::unexpected(*f);
  return 1u;
}
SystemResult<TokenHandle> SimulatedUserSession::query_user_token(std::uint32_t session) {
  std::lock_guard lock(mutex_);
  if (auto f = failure(Call::UserToken)) return std::unexpected(*f);
  if (!signed_in_ || session != 1)
    return std::unexpected(SystemError{
        error_no_token, "An attempt was made to reference a token that does not exist"});
  ++tokens_;
  return the_token;
}
void SimulatedUserSession::close_token(TokenHandle token) {
  std::lock_guard lock(mutex_);
  if (token == the_token && tokens_ > 0) --tokens_;
}
SystemResult<EnvironmentHandle> SimulatedUserSession::create_environment_block(TokenHandle token) {
  std::lock_guard lock(mutex_);
  if (auto f = failure(Call::Environment)) return std::unexpected(*f);
  if (token != the_token)
    return std::unexpected(SystemError{error_invalid_handle, "The handle is invalid"});
  ++environments_;
  return the_environment;
}
void SimulatedUserSession::destroy_environment_block(EnvironmentHandle environment) {
  std::lock_guard lock(mutex_);
  if (environment == the_environment && environments_ > 0) --environments_;
}

SystemResult<std::unique_ptr<UserProcess>> SimulatedUserSession::create_process_as_user(
    TokenHandle token, EnvironmentHandle environment, const UserProcessStart& start) {
  std::vector<std::string> env;
  {
    std::lock_guard lock(mutex_);
    if (auto f = failure(Call::CreateProcess)) return std::unexpected(*f);
    if (token != the_token || environment != the_environment)
      return std::unexpected(SystemError{error_invalid_handle, "The handle is invalid"});
    env = environment_;
    started_.push_back(Started{start, env});
  }
  // The command line's words after the program's name; none of them holds a space.
  std::vector<std::string> arguments;
  std::string_view rest = start.command_line;
  bool first = true;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    if (!first && !word.empty()) arguments.emplace_back(word);
    first = false;
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  auto child = base::process::ChildProcess::start(start.application, arguments, env);
  if (!child) return std::unexpected(SystemError{error_file_not_found, child.error()});
  child->write(start.input);
  child->close_input();
  return std::make_unique<ChildUserProcess>(std::move(*child));
}

}  // namespace quillmere::platform::windows
