#pragma once
// The elevated registration sub-commands of the Configurator: each is checked (administrator
// rights, the installed copy, one registration operation at a time through install.lock), run
// by the registrar and reported through the exit code and the outcome file install-error.txt
// beside the program. The same guarded operations run in an already elevated Configurator.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/configurator_kit/install_results.hpp"
#include "quillmere/configurator_kit/node_registrar.hpp"
#include "quillmere/configurator_kit/registration_system.hpp"

namespace quillmere::configurator_kit {

namespace registration_switches {
inline constexpr std::string_view install = "--windows-install-node";
inline constexpr std::string_view upgrade = "--windows-upgrade-node";
inline constexpr std::string_view unregister = "--windows-unregister-node";
inline constexpr std::string_view start = "--windows-start-node";
inline constexpr std::string_view stop = "--windows-stop-node";
}  // namespace registration_switches

inline constexpr std::string_view install_lock_file = "install.lock";
inline constexpr std::string_view outcome_file = "install-error.txt";

// What the guard reads of the running process, and the system registration it then works on.
struct RegistrationHost {
  std::function<bool()> is_elevated;
  // The system's Program Files folder and the running program's full path (empty: unknown).
  std::filesystem::path program_files;
  std::filesystem::path program_path;
  // The system registration for an install folder.
  std::function<std::unique_ptr<IRegistrationSystem>(const std::filesystem::path&)> system;

  // This process on this system: its elevation, the Program Files folder (here $ProgramFiles,
  // else /opt), its program file and make_registration_system.
  static RegistrationHost current();
};

class NodeRegistration {
 public:
  using InstallOperation = std::function<std::optional<InstallError>(NodeRegistrar&)>;
  using ControlOperation = std::function<std::optional<ServiceControlError>(NodeRegistrar&)>;

  // The exit code when the arguments (without the program) are one of the five sub-commands:
  // 0 or the failure's code; 1 for the install switch followed by further arguments. None for
  // anything else.
  static std::optional<int> try_run(const std::vector<std::string>& arguments,
                                    const RegistrationHost& host);

  static std::optional<InstallError> install(const RegistrationHost& host);
  static std::optional<InstallError> upgrade(const RegistrationHost& host);
  static std::optional<InstallError> uninstall(const RegistrationHost& host);
  static std::optional<ServiceControlError> start_service(const RegistrationHost& host);
  static std::optional<ServiceControlError> stop_service(const RegistrationHost& host);

  // The guarded run, then the outcome recorded.
  static std::optional<InstallError> run(const RegistrationHost& host, const InstallOperation& op);
  static std::optional<ServiceControlError> run_control(const RegistrationHost& host,
                                                        const ControlOperation& op);
  // The guard (elevation, location, the lock in that order) and the run, without recording.
  static std::optional<InstallError> run_guarded(const RegistrationHost& host,
                                                 const InstallOperation& op);
  static std::optional<ServiceControlError> run_control_guarded(const RegistrationHost& host,
                                                                const ControlOperation& op);

  // Whether this process runs with administrator rights (here: as root).
  static bool is_elevated();
  // Success deletes the outcome file beside the program; a failure writes its detail (empty
  // without one). Failures to do so are ignored.
  static void record_outcome(const std::filesystem::path& program_path,
                             const std::optional<std::string>& detail, bool succeeded);
  // The outcome file's text in `folder`, cut to 2000 characters; none when missing or blank.
  static std::optional<std::string> take_error_detail(const std::filesystem::path& folder);
};

// Holds install.lock of the folder open and locked for as long as it lives; a lock that another
// process holds is the system's sharing-violation failure.
[[nodiscard]] SystemResult<std::shared_ptr<void>> hold_install_lock(
    const std::filesystem::path& folder);

}  // namespace quillmere::configurator_kit
