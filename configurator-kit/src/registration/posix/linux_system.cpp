// The Linux build's registration system: a service manager of our own kept in a folder.

#include "registration/posix/linux_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "quillmere/base/random.hpp"
#include "quillmere/base/storage.hpp"
#include "quillmere/configurator_kit/pipe.hpp"

extern char** environ;

namespace quillmere::configurator_kit::linux_registration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t error_service_exists = 1073;
constexpr base::storage::StoredFileRules service_file_rules{64 * 1024, false};

std::string errno_text(int error) {
  return std::string(std::strerror(error)) + " (" + std::to_string(error) + ")";
}

// "Could not {operation}: {system text} ({number})"
SystemFailure failure(std::string_view operation, int error) {
  return SystemFailure{"Could not " + std::string(operation) + ": " + errno_text(error)};
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::string read_small(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A desktop entry is read by every user: mode 0644, written through an exclusive temporary
// sibling and a rename, never through a link.
std::expected<void, int> write_entry(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const fs::path temporary = base::storage::temporary_path(
      path, static_cast<std::uint64_t>(::getpid()), base::random::u64());
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno);
  const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  const int write_error = errno;
  ::fchmod(fd, 0644);
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = written ? errno : write_error;
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  return {};
}

// The value of one key of a desktop entry's main group.
std::optional<std::string> entry_value(const std::string& text, std::string_view key) {
  std::istringstream lines(text);
  std::string line;
  const std::string prefix = std::string(key) + "=";
  while (std::getline(lines, line))
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  return std::nullopt;
}

// The scheme command's "%1" is the URL's field code in a desktop entry, which stands unquoted.
constexpr std::string_view command_link = " \"%1\"";
constexpr std::string_view entry_link = " %u";

// The program and arguments of a binary path: a quoted or a plain program, then arguments
// separated by blanks.
std::vector<std::string> split_command(std::string_view command) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at < command.size()) {
    while (at < command.size() && command[at] == ' ') ++at;
    if (at >= command.size()) break;
    std::string part;
    if (command[at] == '"') {
      const std::size_t end = command.find('"', at + 1);
      part =
          std::string(command.substr(at + 1, end == std::string_view::npos ? end : end - at - 1));
      at = end == std::string_view::npos ? command.size() : end + 1;
    } else {
      const std::size_t end = command.find(' ', at);
      part = std::string(command.substr(at, end == std::string_view::npos ? end : end - at));
      at = end == std::string_view::npos ? command.size() : end;
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

// Field 22 of /proc/{pid}/stat, the process's start time, and whether it has ended (a zombie). A
// pid with its start time names one process; the pid alone may since belong to another.
struct ProcessMark {
  std::uint64_t start = 0;
  bool ended = false;
};
std::optional<ProcessMark> process_mark(pid_t pid) {
  const std::string stat = read_small("/proc/" + std::to_string(pid) + "/stat");
  // The program's name in parentheses may hold blanks and ')': fields count from the last ')'.
  const std::size_t close = stat.rfind(')');
  if (stat.empty() || close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  ProcessMark mark;
  for (int index = 3; fields >> field; ++index) {
    if (index == 3) mark.ended = field == "Z" || field == "X";
    if (index == 22) {
      mark.start = std::strtoull(field.c_str(), nullptr, 10);
      return mark;
    }
  }
  return std::nullopt;
}

class LinuxRegistrationSystem final : public IRegistrationSystem {
 public:
  LinuxRegistrationSystem(fs::path install_folder, Paths paths, std::chrono::milliseconds limit)
      : install_folder_(std::move(install_folder)), paths_(std::move(paths)), limit_(limit) {}

  ServiceState query_service() override {
    auto definition = base::storage::read_stored_file(service_file(), service_file_rules);
    if (!definition) return ServiceState::Unknown;
    if (!*definition) return ServiceState::NotInstalled;
    const auto pid = running_pid();
    if (!pid) return ServiceState::Stopped;
    // The last status report: running, or on its way up or down.
    const std::string reports = read_small(status_file());
    const std::size_t last = reports.rfind("service status: state=");
    if (last != std::string::npos && reports.compare(last + 22, 2, "4 ") == 0)
      return ServiceState::Running;
    return ServiceState::Pending;
  }

  SystemResult<> create_service(const ServiceDefinition& definition) override {
    if (definition.security_descriptor)
      return std::unexpected(
          SystemFailure{"A custom service security descriptor is not supported."});
    constexpr std::string_view operation = "create the Quillmere service";
    if (auto made = base::storage::create_data_folder(paths_.services); !made)
      return std::unexpected(
          SystemFailure{"Could not open the service manager: " + made.error().text()});
    std::error_code ec;
    if (fs::exists(fs::symlink_status(service_file(), ec)))
      return std::unexpected(SystemFailure{"Could not " + std::string(operation) +
                                           ": The specified service already exists. (" +
                                           std::to_string(error_service_exists) + ")"});
    // The start type is always automatic, whatever the definition says.
    const std::string text = "name=" + definition.name + "\nbinary_path=" + definition.binary_path +
                             "\nstart_type=auto\n";
    if (auto written = base::storage::write_atomically(service_file(), text); !written)
      return std::unexpected(
          SystemFailure{"Could not " + std::string(operation) + ": " + written.error().text()});
    return {};
  }

  SystemResult<> delete_service() override {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(service_file(), ec)))
      return std::unexpected(SystemFailure{
          "Could not delete the Quillmere service: The specified service does not exist as an "
          "installed service. (1060)"});
    for (const fs::path& file : {service_file(), pid_file(), status_file()}) fs::remove(file, ec);
    return {};
  }

  SystemResult<> start_service() override {
    constexpr std::string_view operation = "start the Quillmere service";
    auto definition = base::storage::read_stored_file(service_file(), service_file_rules);
    if (!definition || !*definition)
      return std::unexpected(
          SystemFailure{"Could not " + std::string(operation) +
                        ": The specified service does not exist as an installed service. (1060)"});
    if (running_pid())
      return std::unexpected(SystemFailure{"Could not " + std::string(operation) +
                                           ": An instance of the service is already running. "
                                           "(1056)"});
    std::vector<std::string> command =
        split_command(entry_value(**definition, "binary_path").value_or(""));
    if (command.empty()) return std::unexpected(failure(operation, ENOENT));

    const int out =
        ::open(status_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return std::unexpected(failure(operation, errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own: the service outlives the sub-command that started it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<char*> argv;
    for (std::string& part : command) argv.push_back(part.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, command[0].c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    if (spawned != 0) return std::unexpected(failure(operation, spawned));
    const auto mark = process_mark(pid);
    const std::string record =
        std::to_string(pid) + " " + std::to_string(mark ? mark->start : 0) + "\n";
    // A service whose pid is not on record could be neither seen nor stopped: it is ended now.
    if (auto written = base::storage::write_atomically(pid_file(), record); !written) {
      ::kill(pid, SIGKILL);
      return std::unexpected(
          SystemFailure{"Could not " + std::string(operation) + ": " + written.error().text()});
    }
    return {};
  }

  SystemResult<> stop_service() override {
    // A service that is not running is stopped already (ERROR_SERVICE_NOT_ACTIVE).
    const auto pid = running_pid();
    if (!pid) return {};
    if (::kill(*pid, SIGTERM) != 0 && errno != ESRCH)
      return std::unexpected(failure("stop the Quillmere service", errno));
    return {};
  }

  fs::path machine_data() override { return paths_.machine_data; }

  bool machine_data_exists() override {
    std::error_code ec;
    return fs::exists(fs::symlink_status(paths_.machine_data, ec));
  }

  SystemResult<> create_machine_data(std::string_view) override {
    // The safe form of the protected folder: the running user's (root's) alone.
    std::error_code ec;
    fs::create_directories(paths_.machine_data.parent_path(), ec);
    if (::mkdir(paths_.machine_data.c_str(), 0700) != 0)
      return std::unexpected(SystemFailure{"Could not create the Quillmere machine data folder: " +
                                           errno_text(errno)});
    return {};
  }

  SystemResult<> delete_machine_data() override {
    if (::rmdir(paths_.machine_data.c_str()) != 0)
      return std::unexpected(SystemFailure{"Could not remove " + paths_.machine_data.string() +
                                           ": " + errno_text(errno)});
    return {};
  }

  SystemResult<MachineDataInspection> inspect_machine_data() override {
    MachineDataInspection inspection;
    struct stat st {};
    if (::stat(paths_.machine_data.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return inspection;
    inspection.is_directory = true;
    auto folder = protection(paths_.machine_data);
    if (!folder)
      return std::unexpected(SystemFailure{
          "Could not read the Quillmere machine data permissions: " + errno_text(errno)});
    inspection.items.push_back(std::move(*folder));
    DIR* listing = ::opendir(paths_.machine_data.c_str());
    if (!listing)
      return std::unexpected(SystemFailure{
          "Could not read the Quillmere machine data permissions: " + errno_text(errno)});
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (auto item = protection(paths_.machine_data / std::string(name)))
        inspection.items.push_back(std::move(*item));
    }
    ::closedir(listing);
    return inspection;
  }

  std::string current_user_sid() override { return user_sid(::geteuid()); }

  SystemResult<> remove_firewall_rules() override {
    const fs::path program = install_folder_ / std::string(InstallLayout::core_file());
    if (!InstallLayout::is_real_file(program)) return {};
    auto ran = run_tool(program, {std::string(remove_firewall_rules_switch)}, limit_);
    if (!ran)
      return std::unexpected(SystemFailure{"Could not start " +
                                           std::string(InstallLayout::core_file()) + ": " +
                                           ran.error().message});
    return firewall_removal_outcome(*ran);
  }

  bool node_answers() override { return node_answers_on(resolve_pipe_name(), 2s); }

  SystemResult<std::optional<std::string>> read_scheme() override {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(paths_.scheme, ec))) return std::optional<std::string>();
    std::string command = entry_value(read_small(paths_.scheme), "Exec").value_or("");
    if (command.ends_with(entry_link))
      command = command.substr(0, command.size() - entry_link.size()) + std::string(command_link);
    return std::optional<std::string>(std::move(command));
  }

  SystemResult<> write_scheme(std::string_view command) override {
    constexpr std::string_view prefix = "Could not register the quillmere: URL scheme: ";
    if (command.find('\n') != std::string_view::npos)
      return std::unexpected(SystemFailure{std::string(prefix) + errno_text(EINVAL)});
    std::string exec(command);
    if (exec.ends_with(command_link))
      exec = exec.substr(0, exec.size() - command_link.size()) + std::string(entry_link);
    const std::string text =
        "[Desktop Entry]\nType=Application\nName=URL:Quillmere\nNoDisplay=true\nExec=" + exec +
        "\nMimeType=x-scheme-handler/quillmere;\n";
    if (auto written = write_entry(paths_.scheme, text); !written)
      return std::unexpected(SystemFailure{std::string(prefix) + errno_text(written.error())});
    return {};
  }

  SystemResult<> delete_scheme() override {
    if (::unlink(paths_.scheme.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(
          SystemFailure{"Could not remove the quillmere: URL scheme: " + errno_text(errno)});
    return {};
  }

  bool shortcut_exists() override {
    std::error_code ec;
    return fs::exists(fs::symlink_status(paths_.shortcut, ec));
  }

  SystemResult<> write_shortcut(const fs::path& target) override {
    const std::string text =
        "[Desktop Entry]\nType=Application\nName=Quillmere\nExec=\"" + target.string() + "\"\n";
    if (auto written = write_entry(paths_.shortcut, text); !written)
      return std::unexpected(
          SystemFailure{"Could not write the Start-menu shortcut: " + errno_text(written.error())});
    return {};
  }

  SystemResult<> delete_shortcut() override {
    if (::unlink(paths_.shortcut.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(
          SystemFailure{"Could not remove " + paths_.shortcut.string() + ": " + errno_text(errno)});
    return {};
  }

  bool is_real_file(const fs::path& path) override { return InstallLayout::is_real_file(path); }
  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

 private:
  fs::path service_file() const { return paths_.services / "Quillmere.service"; }
  fs::path pid_file() const { return paths_.services / "Quillmere.pid"; }
  fs::path status_file() const { return paths_.services / "Quillmere.out"; }

  // The service's process while it runs: the recorded pid, still the same process (its start
  // time matches) and not ended. A child of this process that ended is reaped here.
  std::optional<pid_t> running_pid() {
    std::istringstream record(read_small(pid_file()));
    long long pid = 0;
    std::uint64_t start = 0;
    if (!(record >> pid >> start) || pid <= 0) return std::nullopt;
    int status = 0;
    (void)::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    const auto mark = process_mark(static_cast<pid_t>(pid));
    if (!mark || mark->ended || mark->start != start) return std::nullopt;
    return static_cast<pid_t>(pid);
  }

  static std::optional<PathProtection> protection(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    PathProtection item;
    item.path = path;
    item.is_reparse_point = S_ISLNK(st.st_mode);
    item.owner_sid = user_sid(st.st_uid);
    if (st.st_mode & S_IWUSR) item.write_grant_sids.push_back(item.owner_sid);
    if (st.st_mode & S_IWGRP) item.write_grant_sids.push_back(group_sid(st.st_gid));
    if (st.st_mode & S_IWOTH) item.write_grant_sids.push_back("S-1-1-0");
    return item;
  }

  fs::path install_folder_;
  Paths paths_;
  std::chrono::milliseconds limit_;
};

// Reads both streams until each ends or the deadline passes. Together: a tool that fills one pipe
// while only the other is read would stall until the deadline.
void read_both(int out, int err, ToolRun& run, std::chrono::steady_clock::time_point deadline) {
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* into[2] = {&run.out, &run.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        into[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
      }
    }
  }
}

}  // namespace

std::string user_sid(unsigned uid) {
  return uid == 0 ? "S-1-5-18" : "S-1-22-1-" + std::to_string(uid);
}
std::string group_sid(unsigned gid) {
  return gid == 0 ? "S-1-5-32-544" : "S-1-22-2-" + std::to_string(gid);
}

Paths paths_from_environment() {
  Paths paths;
  const fs::path program_data = environment("ProgramData").value_or("/var/lib");
  paths.services = program_data / "quillmere-services";
  paths.machine_data = program_data / "quillmere";
  fs::path user_data;
  if (auto xdg = environment("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute())
    user_data = *xdg;
  else
    user_data = fs::path(environment("HOME").value_or("/root")) / ".local" / "share";
  paths.scheme = user_data / "applications" / "quillmere-link.desktop";
  fs::path shared = "/usr/local/share";
  if (auto dirs = environment("XDG_DATA_DIRS")) {
    const std::string first = dirs->substr(0, dirs->find(':'));
    if (fs::path(first).is_absolute()) shared = first;
  }
  paths.shortcut = shared / "applications" / "quillmere.desktop";
  return paths;
}

std::unique_ptr<IRegistrationSystem> make(fs::path install_folder, Paths paths,
                                          std::chrono::milliseconds firewall_limit) {
  return std::make_unique<LinuxRegistrationSystem>(std::move(install_folder), std::move(paths),
                                                   firewall_limit);
}

SystemResult<ToolRun> run_tool(const fs::path& program, const std::vector<std::string>& arguments,
                               std::chrono::milliseconds limit) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(SystemFailure{errno_text(errno)});
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(SystemFailure{errno_text(error)});
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> args{program.string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected(SystemFailure{errno_text(spawned)});
  }
  ToolRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  read_both(out[0], err[0], run, deadline);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  for (;;) {
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) {
      run.finished = true;
      run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return run;
    }
    if (waited < 0 && errno != EINTR) return run;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return run;
    }
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace quillmere::configurator_kit::linux_registration

namespace quillmere::configurator_kit {

std::unique_ptr<IRegistrationSystem> make_registration_system(
    const std::filesystem::path& install_folder,
    std::optional<std::filesystem::path> machine_data) {
  auto paths = linux_registration::paths_from_environment();
  if (machine_data) paths.machine_data = *machine_data;
  return linux_registration::make(install_folder, std::move(paths), firewall_removal_limit);
}

}  // namespace quillmere::configurator_kit
