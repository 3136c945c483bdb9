// Removing this PC: leave the Group and forget this Node, then remove the registration.

#include "quillmere/configurator_kit/node_removal.hpp"

#include <asio/io_context.hpp>
#include <cctype>

#include "quillmere/base/async/blocking.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/pipe_path.hpp"
#include "quillmere/configurator_kit/connection.hpp"
#include "quillmere/configurator_kit/removal_text.hpp"

namespace quillmere::configurator_kit {
namespace {

IpcFailure ipc_failure(std::string code, std::string detail) {
  IpcFailure f;
  f.code = std::move(code);
  f.detail = std::move(detail);
  return f;
}

// The service's own pipe: "quillmere" in any letter case as Windows names it, or the service's
// socket here.
bool is_default_pipe(std::string_view name) {
  constexpr std::string_view default_name = "quillmere";
  if (name == base::default_pipe_name()) return true;
  if (name.size() != default_name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != default_name[i]) return false;
  return true;
}

}  // namespace

std::optional<RemovalError> NodeRemoval::failed(const std::optional<IpcFailure>& failure) {
  if (!failure) return std::nullopt;
  RemovalCode code = RemovalCode::Refused;
  if (failure->code == "not_connected") code = RemovalCode::NodeUnreachable;
  if (failure->code == "unexpected_response") code = RemovalCode::UnexpectedResponse;
  return RemovalError{code, failure, std::nullopt};
}

std::optional<IpcFailure> NodeRemoval::outcome(const NodeResponse& answer) {
  if (answer.is_ok()) return std::nullopt;
  if (answer.failure) return answer.failure;
  return ipc_failure("unexpected_response", "Unexpected response: " + answer.type);
}

asio::awaitable<std::optional<RemovalError>> NodeRemoval::run_async(
    ServiceStep service_step, INodeRegistration& registration) {
  if (auto wrong = registration.check_removal())
    co_return RemovalError{RemovalCode::Unregister, std::nullopt, std::move(wrong)};
  if (registration.service_registered()) {
    // A stopped Node is started first: only a running one can tell its Mesh that it leaves.
    if (registration.node_needs_start()) {
      auto starting = registration.start_node_async();
      auto started = co_await std::move(starting);
      if (started)
        co_return RemovalError{RemovalCode::NodeUnreachable,
                               ipc_failure("not_connected", started->detail.value_or("")),
                               std::nullopt};
    }
    auto asking = service_step();
    auto answered = co_await std::move(asking);
    if (auto error = failed(answered)) co_return error;
  }
  auto unregistering = registration.unregister_async();
  auto unregistered = co_await std::move(unregistering);
  std::optional<InstallError> error;
  if (!unregistered)
    error = InstallError{InstallErrorCode::Unexpected, unregistered.error()};
  else
    error = std::move(*unregistered);
  if (error)
    co_return RemovalError{error->is_cancelled() ? RemovalCode::Cancelled : RemovalCode::Unregister,
                           std::nullopt, std::move(error)};
  co_return std::nullopt;
}

std::string NodeRemoval::text(const Loc& loc, const RemovalError& error) {
  std::optional<RemovalText::RegistrationFailure> registration;
  if (error.registration)
    registration = RemovalText::RegistrationFailure{
        error.registration->exit_code(),
        error.registration->detail ? std::optional<std::string_view>(*error.registration->detail)
                                   : std::nullopt};
  return RemovalText::for_removal(loc, static_cast<std::int32_t>(error.code), error.failure,
                                  registration);
}

SystemNodeRegistration::SystemNodeRegistration(std::string_view pipe_name, Parts parts)
    : manages_nothing_(!is_default_pipe(pipe_name)), parts_(std::move(parts)) {}

bool SystemNodeRegistration::scheme_registered() {
  auto scheme = parts_.system->read_scheme();
  return scheme && scheme->has_value();
}

bool SystemNodeRegistration::anything_registered() {
  return parts_.system->query_service() != ServiceState::NotInstalled ||
         parts_.system->shortcut_exists() || scheme_registered();
}

std::optional<InstallError> SystemNodeRegistration::check_removal() {
  if (manages_nothing_) return std::nullopt;
  if (InstallLayout::check(parts_.host.program_files, parts_.host.program_path) !=
      InstallLocation::Installed)
    return InstallError{InstallErrorCode::WrongLocation, std::nullopt};
  return std::nullopt;
}

bool SystemNodeRegistration::service_registered() {
  return manages_nothing_ || parts_.system->query_service() != ServiceState::NotInstalled;
}

bool SystemNodeRegistration::node_needs_start() {
  if (manages_nothing_) return false;
  const ServiceState state = parts_.system->query_service();
  return state == ServiceState::Stopped || state == ServiceState::Pending;
}

asio::awaitable<std::optional<ServiceControlError>> SystemNodeRegistration::start_node_async() {
  if (manages_nothing_) co_return std::nullopt;
  if (!parts_.host.is_elevated()) {
    auto running = parts_.elevated_service_control(std::string(registration_switches::start));
    co_return co_await std::move(running);
  }
  auto job = [host = parts_.host] { return NodeRegistration::start_service(host); };
  auto waiting = base::async::run_blocking(parts_.blocking, std::move(job));
  auto started = co_await std::move(waiting);
  if (!started) co_return ServiceControlError{ServiceControlCode::Unexpected, started.error()};
  co_return std::move(*started);
}

asio::awaitable<std::expected<std::optional<InstallError>, std::string>>
SystemNodeRegistration::unregister_async() {
  using Result = std::expected<std::optional<InstallError>, std::string>;
  if (manages_nothing_ || !anything_registered()) co_return Result(std::nullopt);
  if (!parts_.host.is_elevated()) {
    auto running = parts_.elevated_installer(std::string(registration_switches::unregister));
    auto unregistered = co_await std::move(running);
    co_return Result(std::move(unregistered));
  }
  auto job = [host = parts_.host] { return NodeRegistration::uninstall(host); };
  auto waiting = base::async::run_blocking(parts_.blocking, std::move(job));
  auto unregistered = co_await std::move(waiting);
  if (!unregistered) co_return std::unexpected(unregistered.error());
  co_return Result(std::move(*unregistered));
}

asio::awaitable<int> RemoveNodeCommand::run_async(NodeRemoval::ServiceStep service_step,
                                                  INodeRegistration& registration,
                                                  const LineWriter& writer) {
  auto removing = NodeRemoval::run_async(std::move(service_step), registration);
  auto removed = co_await std::move(removing);
  if (!removed) co_return 0;
  writer(NodeRemoval::text(Loc::current(), *removed));
  co_return static_cast<int>(removed->code);
}

std::optional<int> RemoveNodeCommand::try_run(const std::vector<std::string>& arguments,
                                              const std::function<Setup()>& setup) {
  if (arguments.size() != 1 || arguments[0] != remove_node_switch) return std::nullopt;
  Setup parts = setup();
  ParentConsole console;
  asio::io_context io;
  int code = static_cast<int>(InstallErrorCode::Unexpected);
  auto removal =
      base::async::spawn(io, "quillmere_configurator::removal", [&]() -> asio::awaitable<void> {
        NodeRemoval::ServiceStep step = [&] {
          return remove_via_pipe_async(parts.pipe_name, parts.acquire);
        };
        const LineWriter writer = [&](std::string_view line) { console.write(line); };
        try {
          auto running = run_async(std::move(step), *parts.registration, writer);
          code = co_await std::move(running);
        } catch (const std::exception& e) {
          // An unforeseen failure on the way: its message, and exit code 1.
          writer(Loc::current().format(Msg::RemovalUnexpected, {std::string_view(e.what())}));
        }
      });
  io.run();
  return code;
}

asio::awaitable<std::optional<IpcFailure>> RemoveNodeCommand::remove_via_pipe_async(
    std::string pipe_name, Acquire acquire) {
  const auto unreachable = [](const LinkError& e) {
    return ipc_failure("not_connected", e.message);
  };
  auto connecting = NodeConnection::connect_async(std::move(pipe_name), [](const NodeEvent&) {});
  auto connected = co_await std::move(connecting);
  if (!connected) co_return unreachable(connected.error());
  const std::shared_ptr<NodeConnection> connection = *connected;
  auto acquiring = acquire(*connection);
  std::optional<IpcFailure> result = co_await std::move(acquiring);
  if (!result) {
    auto asking = connection->request_async(ipc::RequestKind::RemoveNode, std::nullopt);
    auto answer = co_await std::move(asking);
    result = answer ? NodeRemoval::outcome(*answer) : unreachable(answer.error());
  }
  auto disposing = connection->dispose_async();
  co_await std::move(disposing);
  co_return result;
}

}  // namespace quillmere::configurator_kit
