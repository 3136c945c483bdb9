// The registration steps every platform shares: asking the Node, the firewall removal run.

#include "quillmere/configurator_kit/registration_system.hpp"

#include <asio/io_context.hpp>
#include <atomic>

#include "quillmere/base/async/task.hpp"
#include "quillmere/base/async/time_limit.hpp"
#include "quillmere/base/utf8.hpp"
#include "quillmere/configurator_kit/connection.hpp"
#include "registration/platform.hpp"

namespace quillmere::configurator_kit {
namespace {

constexpr std::string_view registration_target = "quillmere_configurator::registration";

// Connects and asks for the Topology; the connection is handed out as soon as it exists so that
// it is disposed also when the time limit cuts the question short.
asio::awaitable<bool> ask_topology(std::string pipe_name,
                                   std::shared_ptr<NodeConnection>& connection) {
  auto connecting = NodeConnection::connect_async(std::move(pipe_name), [](const NodeEvent&) {});
  auto connected = co_await std::move(connecting);
  if (!connected) co_return false;
  connection = *connected;
  auto asking = connection->get_topology_async();
  auto answer = co_await std::move(asking);
  co_return answer.has_value();
}

}  // namespace

SystemResult<> firewall_removal_outcome(const ToolRun& run) {
  if (!run.finished)
    return std::unexpected(SystemFailure{"Removing the Quillmere firewall rules did not finish."});
  if (run.exit_code == 0) return {};
  const std::string_view reason = base::utf8::trim_white_space(run.err);
  if (!reason.empty()) return std::unexpected(SystemFailure{std::string(reason)});
  return std::unexpected(SystemFailure{"Removing the Quillmere firewall rules failed (exit code " +
                                       std::to_string(run.exit_code) + ")."});
}

bool node_answers_on(const std::string& pipe_name, std::chrono::milliseconds limit) {
  asio::io_context io;
  std::atomic<bool> answered{false};
  auto probe =
      base::async::spawn(io, std::string(registration_target), [&]() -> asio::awaitable<void> {
        std::shared_ptr<NodeConnection> connection;
        auto asking = ask_topology(pipe_name, connection);
        auto limited = base::async::within(limit, std::move(asking));
        auto result = co_await std::move(limited);
        answered = result && *result;
        if (connection) {
          auto disposing = connection->dispose_async();
          co_await std::move(disposing);
        }
      });
  io.run();
  return answered;
}

std::filesystem::path InstallLayout::install_folder(const std::filesystem::path& program_files) {
  return program_files / "Quillmere";
}

const std::vector<std::string>& InstallLayout::program_files() {
  return registration_platform::program_files();
}
std::string_view InstallLayout::configurator_file() { return program_files()[0]; }
std::string_view InstallLayout::core_file() { return program_files()[1]; }

bool InstallLayout::is_real_file(const std::filesystem::path& path) {
  return registration_platform::is_real_file(path);
}
bool InstallLayout::is_real_directory(const std::filesystem::path& path) {
  return registration_platform::is_real_directory(path);
}

InstallLocation InstallLayout::check(const std::filesystem::path& program_files_folder,
                                     const std::filesystem::path& process_path,
                                     std::optional<std::filesystem::path>* program_path) {
  if (program_path) *program_path = std::nullopt;
  if (process_path.empty() || program_files_folder.empty()) return InstallLocation::WrongFolder;
  const std::filesystem::path folder = install_folder(program_files_folder);
  const std::filesystem::path expected = folder / std::string(configurator_file());
  std::error_code ec;
  const auto full_process = std::filesystem::absolute(process_path, ec).lexically_normal();
  if (ec) return InstallLocation::WrongFolder;
  const auto full_expected = std::filesystem::absolute(expected, ec).lexically_normal();
  if (ec) return InstallLocation::WrongFolder;
  if (!registration_platform::same_path(full_process, full_expected) ||
      !is_real_directory(folder) || !is_real_file(expected))
    return InstallLocation::WrongFolder;
  if (program_path) *program_path = expected;
  return InstallLocation::Installed;
}

}  // namespace quillmere::configurator_kit
