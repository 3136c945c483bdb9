// The elevated registration sub-commands: checked, run one at a time, exit code reported.

#include "quillmere/configurator_kit/node_registration.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "quillmere/base/utf8.hpp"

namespace quillmere::configurator_kit {
namespace {

constexpr std::size_t detail_limit = 2000;

// The one guard both result types share: the first check that fails gives its code.
template <class Error, class Code>
std::optional<Error> guarded(const RegistrationHost& host, Code not_elevated, Code wrong_location,
                             Code busy,
                             const std::function<std::optional<Error>(NodeRegistrar&)>& op) {
  if (!host.is_elevated || !host.is_elevated()) return Error{not_elevated, std::nullopt};
  std::optional<std::filesystem::path> program;
  if (InstallLayout::check(host.program_files, host.program_path, &program) !=
      InstallLocation::Installed)
    return Error{wrong_location, std::nullopt};
  const std::filesystem::path folder = program->parent_path();
  auto lock = hold_install_lock(folder);
  if (!lock) return Error{busy, lock.error().message};
  const std::unique_ptr<IRegistrationSystem> system = host.system(folder);
  NodeRegistrar registrar(*system, folder);
  return op(registrar);
}

template <class Error>
int exit_code_of(const std::optional<Error>& result) {
  return result ? result->exit_code() : 0;
}

}  // namespace

std::optional<InstallError> NodeRegistration::run_guarded(const RegistrationHost& host,
                                                          const InstallOperation& op) {
  return guarded<InstallError>(host, InstallErrorCode::NotElevated, InstallErrorCode::WrongLocation,
                               InstallErrorCode::Busy, op);
}

std::optional<ServiceControlError> NodeRegistration::run_control_guarded(
    const RegistrationHost& host, const ControlOperation& op) {
  return guarded<ServiceControlError>(host, ServiceControlCode::NotElevated,
                                      ServiceControlCode::WrongLocation, ServiceControlCode::Busy,
                                      op);
}

std::optional<InstallError> NodeRegistration::run(const RegistrationHost& host,
                                                  const InstallOperation& op) {
  auto result = run_guarded(host, op);
  record_outcome(host.program_path, result ? result->detail : std::nullopt, !result);
  return result;
}

std::optional<ServiceControlError> NodeRegistration::run_control(const RegistrationHost& host,
                                                                 const ControlOperation& op) {
  auto result = run_control_guarded(host, op);
  record_outcome(host.program_path, result ? result->detail : std::nullopt, !result);
  return result;
}

std::optional<InstallError> NodeRegistration::install(const RegistrationHost& host) {
  return run(host, [](NodeRegistrar& r) { return r.install(); });
}
std::optional<InstallError> NodeRegistration::upgrade(const RegistrationHost& host) {
  return run(host, [](NodeRegistrar& r) { return r.upgrade(); });
}
std::optional<InstallError> NodeRegistration::uninstall(const RegistrationHost& host) {
  return run(host, [](NodeRegistrar& r) { return r.uninstall(); });
}
std::optional<ServiceControlError> NodeRegistration::start_service(const RegistrationHost& host) {
  return run_control(host, [](NodeRegistrar& r) { return r.start_service(); });
}
std::optional<ServiceControlError> NodeRegistration::stop_service(const RegistrationHost& host) {
  return run_control(host, [](NodeRegistrar& r) { return r.stop_service(); });
}

std::optional<int> NodeRegistration::try_run(const std::vector<std::string>& arguments,
                                             const RegistrationHost& host) {
  namespace s = registration_switches;
  if (arguments.size() == 1) {
    const std::string& only = arguments[0];
    if (only == s::unregister) return exit_code_of(uninstall(host));
    if (only == s::upgrade) return exit_code_of(upgrade(host));
    if (only == s::start) return exit_code_of(start_service(host));
    if (only == s::stop) return exit_code_of(stop_service(host));
  }
  if (arguments.empty() || arguments[0] != s::install) return std::nullopt;
  if (arguments.size() == 1) return exit_code_of(install(host));
  // "Unexpected Node installation arguments": nothing is checked, changed or recorded.
  return static_cast<int>(InstallErrorCode::Unexpected);
}

void NodeRegistration::record_outcome(const std::filesystem::path& program_path,
                                      const std::optional<std::string>& detail, bool succeeded) {
  // Without the program's path there is no install folder to write into (the guard has refused
  // already); nothing is written into whatever the current folder is.
  if (program_path.empty()) return;
  const std::filesystem::path file = program_path.parent_path() / std::string(outcome_file);
  std::error_code ignored;
  if (succeeded) {
    std::filesystem::remove(file, ignored);
    return;
  }
  // Replaced as a whole: a link in its place is removed rather than followed.
  if (std::filesystem::is_symlink(file, ignored)) std::filesystem::remove(file, ignored);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out) out << detail.value_or("");
}

std::optional<std::string> NodeRegistration::take_error_detail(
    const std::filesystem::path& folder) {
  std::ifstream in(folder / std::string(outcome_file), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (base::utf8::trim_white_space(text).empty()) return std::nullopt;
  // 2000 characters: code points, never half of one.
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < detail_limit; ++count) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  text.resize(at);
  return text;
}

}  // namespace quillmere::configurator_kit
