#pragma once
// The registration system of this build. The service manager is our own, persisted in a folder:
// a service is its definition file; starting it starts its binary path as a real child in a
// session of its own, whose status reports ("service status: state=N ...", what the service
// program prints in the foreground) are kept beside it; stopping it is SIGTERM. The machine data
// folder is made with mode 0700 by the running user. The URL scheme is the user's desktop entry
// handling x-scheme-handler/quillmere and the Start-menu shortcut the all-users menu entry.

#include <chrono>
#include <filesystem>
#include <memory>

#include "quillmere/configurator_kit/registration_system.hpp"

namespace quillmere::configurator_kit::linux_registration {

struct Paths {
  std::filesystem::path services;      // the service manager's folder
  std::filesystem::path machine_data;  // the service's data folder
  std::filesystem::path scheme;        // the scheme handler's desktop entry
  std::filesystem::path shortcut;      // the menu entry
};

// From the environment: $ProgramData/quillmere and $ProgramData/quillmere-services (else under
// /var/lib), as the service program finds its data folder; the scheme entry in
// $XDG_DATA_HOME/applications (else ~/.local/share), the menu entry in the first folder of
// $XDG_DATA_DIRS (else /usr/local/share).
Paths paths_from_environment();

std::unique_ptr<IRegistrationSystem> make(std::filesystem::path install_folder, Paths paths,
                                          std::chrono::milliseconds firewall_limit);

// Runs the program directly with its arguments, standard input empty and both output streams
// read to their end; killed after `limit`. A start failure is the system's text.
SystemResult<ToolRun> run_tool(const std::filesystem::path& program,
                               const std::vector<std::string>& arguments,
                               std::chrono::milliseconds limit);

// The SID texts of a user and a group (see PathProtection).
std::string user_sid(unsigned uid);
std::string group_sid(unsigned gid);

}  // namespace quillmere::configurator_kit::linux_registration
