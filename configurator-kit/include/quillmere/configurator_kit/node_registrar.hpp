#pragma once
// The five registration operations on a system registration: install, upgrade and uninstall the
// Node's registration (shortcut, machine data folder, service, URL scheme, firewall rules), and
// start and stop its service. Installing undoes what it created when a later step fails. Runs on
// one plain thread inside a guarded sub-command; its waits are the system's pauses of 500 ms.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/configurator_kit/install_results.hpp"
#include "quillmere/configurator_kit/registration_system.hpp"

namespace quillmere::configurator_kit {

// The trusted accounts of the protection check: LocalSystem, the built-in Administrators; write
// grants may also name CREATOR OWNER.
inline constexpr std::string_view local_system_sid = "S-1-5-18";
inline constexpr std::string_view administrators_sid = "S-1-5-32-544";
inline constexpr std::string_view creator_owner_sid = "S-1-3-0";

class NodeRegistrar {
 public:
  NodeRegistrar(IRegistrationSystem& system, std::filesystem::path install_folder);

  std::optional<InstallError> install();
  std::optional<InstallError> upgrade();
  std::optional<InstallError> uninstall();
  std::optional<ServiceControlError> start_service();
  std::optional<ServiceControlError> stop_service();

  // Waits until the service is gone or stopped (30 probes 500 ms apart), asking a running one
  // to stop once; false when it did not stop. A failure of the stop request is passed on.
  [[nodiscard]] SystemResult<bool> stop_and_wait();
  std::optional<InstallError> missing_file();
  [[nodiscard]] SystemResult<> assert_machine_data_protected();

  struct Undo {
    std::string label;
    std::function<SystemResult<>()> action;
  };
  // Runs the undo actions last first; each failure is added to the detail.
  static InstallError roll_back(const std::vector<Undo>& undo, InstallError error);

  // "\"{install}/Quillmere.exe\" \"%1\""
  std::string scheme_command() const;
  ServiceDefinition service_definition() const;

 private:
  std::filesystem::path program(std::string_view file) const;

  IRegistrationSystem& system_;
  std::filesystem::path install_folder_;
};

}  // namespace quillmere::configurator_kit
