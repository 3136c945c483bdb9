#include "quillmere/service/program.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <expected>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/base/utf8.hpp"
#include "quillmere/mesh/data_dir.hpp"
#include "quillmere/platform/windows/toast.hpp"
#include "quillmere/service/crash_reporting.hpp"
#include "quillmere/service/firewall.hpp"
#include "quillmere/service/logging.hpp"
#include "quillmere/service/runner.hpp"
#include "quillmere/service/session_helper.hpp"
#include "quillmere/service/windows_host.hpp"

namespace quillmere::service::program {
namespace {

struct Switch {
  std::string_view text;
  Mode mode;
};
constexpr std::array<Switch, 4> switches = {{
    {"--windows-toast", Mode::Toast},
    {"--windows-remove-firewall-rules", Mode::RemoveFirewallRules},
    {"--windows-service", Mode::Service},
    {"--windows-session", Mode::Session},
}};

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::Toast:
      return "toast helper";
    case Mode::RemoveFirewallRules:
      return "firewall-rule removal";
    case Mode::Service:
      return "service";
    case Mode::Session:
      return "session helper";
    case Mode::Console:
      return "console";
  }
  return "console";
}

std::expected<void, std::string> run_console() {
  logging::init_console_log();
  return run_on_runtime(
      [](asio::any_io_executor blocking) { return run_console_node(std::move(blocking)); });
}

// The service: its log in the data folder, then the service host until the service stopped.
std::expected<void, std::string> run_service() {
  auto data_dir = windows_host::service_data_dir();
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  // On a machine's first start the folder does not exist yet, and the log goes into it. A folder
  // that cannot be made is reported when the state is built; the log then goes nowhere.
  (void)mesh::data_dir::ensure(*data_dir);
  logging::init_file_log(*data_dir, "service");
  auto dispatched = windows_host::dispatch_service(
      windows_host::system_parts(session::SessionLink(), supervision::run_node_thread));
  if (!dispatched) return std::unexpected(dispatched.error().text());
  return {};
}

}  // namespace

Mode mode_of(std::optional<std::string_view> first_argument) {
  if (!first_argument || !base::utf8::valid(*first_argument)) return Mode::Console;
  for (const Switch& s : switches)
    if (*first_argument == s.text) return s.mode;
  return Mode::Console;
}

std::string_view switch_of(Mode mode) {
  for (const Switch& s : switches)
    if (s.mode == mode) return s.text;
  return {};
}

int main(int argc, char** argv) {
  const std::optional<std::string_view> first =
      argc > 1 ? std::optional<std::string_view>(argv[1]) : std::nullopt;
  const Mode mode = mode_of(first);
  // First pass: crash reporting for the role, before any log exists; held until main returns.
  std::optional<crash_reporting::Guard> crash_guard;
  if (mode == Mode::Service || mode == Mode::Session) {
    if (auto data_dir = windows_host::service_data_dir())
      crash_guard = crash_reporting::init(mode == Mode::Service ? "service" : "session", *data_dir);
  } else if (mode == Mode::Toast) {
    const std::optional<std::string_view> consent =
        argc > 3 ? std::optional<std::string_view>(argv[3]) : std::nullopt;
    crash_guard =
        crash_reporting::init_toast("toast", crash_reporting::toast_minidump_folder(), consent);
  }
  std::expected<void, std::string> ended;
  if (mode == Mode::Console) {
    ended = run_console();
  } else if (mode == Mode::Service) {
    ended = run_service();
  } else if (mode == Mode::Session) {
    ended = run_session_helper_mode();
  } else if (mode == Mode::Toast) {
    // No log in this mode: the toast's outcome is its exit code and its per-user log line.
    const std::vector<std::string> arguments(argv + 2, argv + argc);
    const auto toasts = platform::windows::make_toast_api();
    ended = platform::windows::windows_notify::run_toast_helper(arguments, *toasts, std::cin);
  } else if (mode == Mode::RemoveFirewallRules) {
    // No log and no crash reporting in this mode: its one line is the whole report.
    return firewall::run_removal_mode();
  } else {
    ended = std::unexpected(fmt::format("the {} mode ({}) is not part of this build yet",
                                        mode_name(mode), switch_of(mode)));
  }
  if (ended) return 0;
  const std::string line = fmt::format("Error: {}\n", ended.error());
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

}  // namespace quillmere::service::program
