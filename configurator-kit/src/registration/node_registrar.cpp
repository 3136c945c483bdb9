// The install, upgrade and uninstall operations over a registration system.

#include "quillmere/configurator_kit/node_registrar.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace quillmere::configurator_kit {
namespace {

using namespace std::chrono_literals;

constexpr auto probe_pause = 500ms;
constexpr int stop_probes = 30;
constexpr int start_probes = 60;

bool same_sid(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

InstallError install_error(InstallErrorCode code, std::optional<std::string> detail = {}) {
  return InstallError{code, std::move(detail)};
}
ServiceControlError control_error(ServiceControlCode code, std::optional<std::string> detail = {}) {
  return ServiceControlError{code, std::move(detail), false};
}

}  // namespace

NodeRegistrar::NodeRegistrar(IRegistrationSystem& system, std::filesystem::path install_folder)
    : system_(system), install_folder_(std::move(install_folder)) {}

std::filesystem::path NodeRegistrar::program(std::string_view file) const {
  return install_folder_ / std::string(file);
}

std::string NodeRegistrar::scheme_command() const {
  return quoted(program(InstallLayout::configurator_file())) + " \"%1\"";
}

ServiceDefinition NodeRegistrar::service_definition() const {
  return ServiceDefinition{
      std::string(node_service_name),
      quoted(program(InstallLayout::core_file())) + " " + std::string(service_switch),
      ServiceStartType::Automatic, std::nullopt};
}

std::optional<InstallError> NodeRegistrar::missing_file() {
  for (const std::string& file : InstallLayout::program_files())
    if (!system_.is_real_file(program(file)))
      return install_error(InstallErrorCode::MissingFile, file);
  return std::nullopt;
}

SystemResult<> NodeRegistrar::assert_machine_data_protected() {
  auto inspected = system_.inspect_machine_data();
  if (!inspected) return std::unexpected(inspected.error());
  if (!inspected->is_directory)
    return std::unexpected(SystemFailure{"The Quillmere machine data path must be a directory."});
  const std::string user = system_.current_user_sid();
  const auto trusted = [&](std::string_view sid) {
    return same_sid(sid, local_system_sid) || same_sid(sid, administrators_sid) ||
           (!user.empty() && same_sid(sid, user));
  };
  for (const PathProtection& item : inspected->items) {
    if (item.is_reparse_point)
      return std::unexpected(
          SystemFailure{"Quillmere machine data is redirected through a reparse point."});
    if (!trusted(item.owner_sid))
      return std::unexpected(SystemFailure{"Quillmere machine data has an unexpected owner."});
    for (const std::string& sid : item.write_grant_sids)
      if (!trusted(sid) && !same_sid(sid, creator_owner_sid))
        return std::unexpected(
            SystemFailure{"Quillmere machine data is writable by an untrusted account."});
  }
  return {};
}

// Undoes the steps done, newest first: a half-made registration would refuse the next install as
// already registered.
InstallError NodeRegistrar::roll_back(const std::vector<Undo>& undo, InstallError error) {
  for (auto step = undo.rbegin(); step != undo.rend(); ++step) {
    auto undone = step->action();
    if (!undone)
      error.detail = error.detail.value_or("") + "\nRollback of the " + step->label +
                     " failed: " + undone.error().message;
  }
  return error;
}

std::optional<InstallError> NodeRegistrar::install() {
  if (system_.query_service() != ServiceState::NotInstalled)
    return install_error(InstallErrorCode::AlreadyRegistered);
  if (auto missing = missing_file()) return missing;

  std::vector<Undo> undo;
  InstallErrorCode current = InstallErrorCode::Shortcut;
  const auto failed = [&](const SystemFailure& failure) {
    return roll_back(undo, install_error(current, failure.message));
  };

  const bool shortcut_existed = system_.shortcut_exists();
  if (auto written = system_.write_shortcut(program(InstallLayout::configurator_file())); !written)
    return failed(written.error());
  if (!shortcut_existed) undo.push_back({"shortcut", [this] { return system_.delete_shortcut(); }});

  current = InstallErrorCode::Registration;
  if (!system_.machine_data_exists()) {
    if (auto created = system_.create_machine_data(machine_data_sddl); !created)
      return failed(created.error());
    undo.push_back({"machine data", [this] { return system_.delete_machine_data(); }});
  }
  // Checked also when the folder existed already: one that another account owns or may write
  // would let it change what the service, running as LocalSystem, reads.
  if (auto protected_ = assert_machine_data_protected(); !protected_)
    return failed(protected_.error());
  if (auto created = system_.create_service(service_definition()); !created)
    return failed(created.error());
  undo.push_back({"service", [this] { return system_.delete_service(); }});
  if (auto written = system_.write_scheme(scheme_command()); !written)
    return failed(written.error());
  return std::nullopt;
}

std::optional<InstallError> NodeRegistrar::upgrade() {
  if (system_.query_service() == ServiceState::NotInstalled)
    return install_error(InstallErrorCode::NotRegistered);
  if (auto missing = missing_file()) return missing;
  if (auto written = system_.write_shortcut(program(InstallLayout::configurator_file())); !written)
    return install_error(InstallErrorCode::Shortcut, written.error().message);
  if (auto written = system_.write_scheme(scheme_command()); !written)
    return install_error(InstallErrorCode::Registration, written.error().message);
  return std::nullopt;
}

std::optional<InstallError> NodeRegistrar::uninstall() {
  const auto registration = [](std::string message) {
    return install_error(InstallErrorCode::Registration, std::move(message));
  };
  const ServiceState state = system_.query_service();
  if (state == ServiceState::Unknown)
    return registration("Could not read the Quillmere service registration.");
  if (state != ServiceState::NotInstalled) {
    auto stopped = stop_and_wait();
    if (!stopped) return registration(stopped.error().message);
    if (!*stopped) return registration("The Quillmere service did not stop.");
    if (auto deleted = system_.delete_service(); !deleted)
      return registration(deleted.error().message);
  }
  if (auto removed = system_.remove_firewall_rules(); !removed)
    return registration(removed.error().message);
  auto scheme = system_.read_scheme();
  if (!scheme) return registration(scheme.error().message);
  if (*scheme) {
    if (auto deleted = system_.delete_scheme(); !deleted)
      return registration(deleted.error().message);
  }
  if (system_.shortcut_exists()) {
    if (auto deleted = system_.delete_shortcut(); !deleted)
      return install_error(InstallErrorCode::Shortcut, deleted.error().message);
  }
  return std::nullopt;
}

SystemResult<bool> NodeRegistrar::stop_and_wait() {
  bool asked = false;
  for (int probe = 0; probe < stop_probes; ++probe) {
    const ServiceState state = system_.query_service();
    if (state == ServiceState::NotInstalled || state == ServiceState::Stopped) return true;
    if (state == ServiceState::Running && !asked) {
      if (auto stopped = system_.stop_service(); !stopped) return std::unexpected(stopped.error());
      asked = true;
    }
    system_.pause(probe_pause);
  }
  const ServiceState state = system_.query_service();
  return state == ServiceState::NotInstalled || state == ServiceState::Stopped;
}

std::optional<ServiceControlError> NodeRegistrar::start_service() {
  const ServiceState state = system_.query_service();
  if (state == ServiceState::NotInstalled) return control_error(ServiceControlCode::NotRegistered);
  if (state == ServiceState::Unknown)
    return control_error(ServiceControlCode::Refused,
                         "Could not read the Quillmere service state.");
  if (state == ServiceState::Stopped) {
    if (auto started = system_.start_service(); !started)
      return control_error(ServiceControlCode::Refused, started.error().message);
  }
  if (system_.node_answers()) return std::nullopt;
  for (int probe = 1; probe <= start_probes; ++probe) {
    if (system_.query_service() == ServiceState::Stopped)
      return control_error(ServiceControlCode::Refused,
                           "The Quillmere service stopped during startup.");
    system_.pause(probe_pause);
    if (probe == start_probes)
      return control_error(ServiceControlCode::Timeout,
                           "The Quillmere service did not open its pipe.");
    if (system_.node_answers()) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ServiceControlError> NodeRegistrar::stop_service() {
  const ServiceState state = system_.query_service();
  if (state == ServiceState::NotInstalled) return control_error(ServiceControlCode::NotRegistered);
  if (state == ServiceState::Unknown)
    return control_error(ServiceControlCode::Refused,
                         "Could not read the Quillmere service state.");
  auto stopped = stop_and_wait();
  if (!stopped) return control_error(ServiceControlCode::Refused, stopped.error().message);
  if (!*stopped)
    return control_error(ServiceControlCode::Timeout, "The Quillmere service did not stop.");
  return std::nullopt;
}

}  // namespace quillmere::configurator_kit
