#pragma once
// The system calls behind the Node's registration with the operating system: the service
// manager, the machine data folder and its protection, the firewall-rule removal run of the
// service program, the probe whose answer says a Node is up, the URL scheme and the Start-menu
// shortcut. One interface, chosen in make_registration_system: the Win32 calls in the Windows
// build; here a service manager of our own persisted in files (it starts the service program as
// a real child) and XDG desktop entries. Tests script a fake.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/configurator_kit/install_results.hpp"

namespace quillmere::configurator_kit {

// A failed system call, as a complete sentence ("Could not start the Quillmere service: Access is
// denied. (5)").
struct SystemFailure {
  std::string message;
  friend bool operator==(const SystemFailure&, const SystemFailure&) = default;
};
template <class T = void>
using SystemResult = std::expected<T, SystemFailure>;

// The name every service operation addresses; the service program registers under it.
inline constexpr std::string_view node_service_name = "Quillmere";
// The service program's switches the registration relies on.
inline constexpr std::string_view service_switch = "--windows-service";
inline constexpr std::string_view remove_firewall_rules_switch = "--windows-remove-firewall-rules";
// Owner the built-in Administrators; a protected list: full access for LocalSystem and the
// Administrators, inherited by files and folders.
inline constexpr std::string_view machine_data_sddl = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// How long the firewall-rule removal may run before it is killed.
inline constexpr std::chrono::milliseconds firewall_removal_limit{30'000};

enum class ServiceStartType : std::uint8_t { Automatic = 0 };

struct ServiceDefinition {
  std::string name;
  std::string binary_path;
  ServiceStartType start_type = ServiceStartType::Automatic;
  std::optional<std::string> security_descriptor;
  friend bool operator==(const ServiceDefinition&, const ServiceDefinition&) = default;
};

// Who owns one entry of the machine data folder and who may write it, as upper-case SID texts.
// Here the owner's uid maps to the Unix-user SID S-1-22-1-{uid} (root to LocalSystem, S-1-5-18),
// the group to S-1-22-2-{gid} (group 0 to the Administrators, S-1-5-32-544) and a write bit for
// others to Everyone (S-1-1-0); a symbolic link counts as a reparse point.
struct PathProtection {
  std::filesystem::path path;
  bool is_reparse_point = false;
  std::string owner_sid;
  std::vector<std::string> write_grant_sids;
  friend bool operator==(const PathProtection&, const PathProtection&) = default;
};

struct MachineDataInspection {
  bool is_directory = false;
  // The folder first, then every entry directly inside it.
  std::vector<PathProtection> items;
  friend bool operator==(const MachineDataInspection&, const MachineDataInspection&) = default;
};

// What one run of a program without a window gave.
struct ToolRun {
  bool finished = false;  // false: killed after its time limit
  int exit_code = 0;
  std::string out;
  std::string err;
};

class IRegistrationSystem {
 public:
  virtual ~IRegistrationSystem() = default;

  // The service's state; never fails (Unknown when it cannot be read).
  virtual ServiceState query_service() = 0;
  [[nodiscard]] virtual SystemResult<> create_service(const ServiceDefinition& definition) = 0;
  [[nodiscard]] virtual SystemResult<> delete_service() = 0;
  [[nodiscard]] virtual SystemResult<> start_service() = 0;
  // A service that is not running is no failure.
  [[nodiscard]] virtual SystemResult<> stop_service() = 0;

  virtual std::filesystem::path machine_data() = 0;
  virtual bool machine_data_exists() = 0;
  // Creates the folder with its protection in one step: it never exists without it.
  [[nodiscard]] virtual SystemResult<> create_machine_data(std::string_view sddl) = 0;
  // Not recursive: a folder with content stays, and that is the failure.
  [[nodiscard]] virtual SystemResult<> delete_machine_data() = 0;
  [[nodiscard]] virtual SystemResult<MachineDataInspection> inspect_machine_data() = 0;
  virtual std::string current_user_sid() = 0;

  // Runs the service program's firewall-rule removal (nothing when it is not installed).
  [[nodiscard]] virtual SystemResult<> remove_firewall_rules() = 0;
  // Whether the Node answers GetTopology on its pipe within 2 seconds.
  virtual bool node_answers() = 0;

  // The scheme's command: none without a scheme, empty text for one without a usable command.
  [[nodiscard]] virtual SystemResult<std::optional<std::string>> read_scheme() = 0;
  [[nodiscard]] virtual SystemResult<> write_scheme(std::string_view command) = 0;
  [[nodiscard]] virtual SystemResult<> delete_scheme() = 0;
  virtual bool shortcut_exists() = 0;
  [[nodiscard]] virtual SystemResult<> write_shortcut(const std::filesystem::path& target) = 0;
  [[nodiscard]] virtual SystemResult<> delete_shortcut() = 0;

  // An existing regular file that is not a link or reparse point.
  virtual bool is_real_file(const std::filesystem::path& path) = 0;
  // The registrar's waits between probes.
  virtual void pause(std::chrono::milliseconds duration) = 0;
};

// The operating system's registration for the install folder; the machine data folder is the
// service's own data folder unless `machine_data` names another.
std::unique_ptr<IRegistrationSystem> make_registration_system(
    const std::filesystem::path& install_folder,
    std::optional<std::filesystem::path> machine_data = std::nullopt);

// The firewall-rule removal's outcome from one run of the tool: a finished run with exit code 0
// is success; a killed one "Removing the Quillmere firewall rules did not finish."; otherwise the
// trimmed standard error, or "Removing the Quillmere firewall rules failed (exit code N)."
[[nodiscard]] SystemResult<> firewall_removal_outcome(const ToolRun& run);

// Whether the Node behind `pipe_name` answers GetTopology within `limit` (any answer counts).
bool node_answers_on(const std::string& pipe_name, std::chrono::milliseconds limit);

// The install layout: the folder "Quillmere" in the Program Files folder, the three program
// files that must be in it (the Configurator first), and the check that the running program is
// the installed copy.
struct InstallLayout {
  static std::filesystem::path install_folder(const std::filesystem::path& program_files);
  // "Quillmere.exe", "quillmere-core.exe", "quillmere-portal.exe" (no extension here).
  static const std::vector<std::string>& program_files();
  static std::string_view configurator_file();
  static std::string_view core_file();
  // Installed when the process path is the expected program (ignoring case on Windows), the
  // install folder is a real directory and the program a real file.
  static InstallLocation check(const std::filesystem::path& program_files_folder,
                               const std::filesystem::path& process_path,
                               std::optional<std::filesystem::path>* program_path = nullptr);
  static bool is_real_file(const std::filesystem::path& path);
  static bool is_real_directory(const std::filesystem::path& path);
};

}  // namespace quillmere::configurator_kit
