#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "quillmere/base/log.hpp"
#include "quillmere/ipc/server.hpp"
#include "quillmere/service/pipe.hpp"
#include "quillmere/service/runner.hpp"
#include "quillmere/service/state.hpp"
#include "quillmere/service/windows_network_access.hpp"
#include "quillmere/session/remote_desktop.hpp"
#include "windows_host/system.hpp"

namespace quillmere::service {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::expected<void, std::string>> run_service_node(
    session::SessionLink link, std::shared_ptr<windows_host::NodeReadyEvent> ready,
    base::async::WatchReceiver<bool> stop, asio::any_io_executor blocking) {
  auto data_dir = windows_host::service_data_dir();
  if (!data_dir) co_return std::unexpected(std::move(data_dir.error()));
  auto program = windows_host::system::running_program();
  if (!program) co_return std::unexpected(program.error().text);
  auto firewall = system_firewall();
  if (!firewall) co_return std::unexpected(std::move(firewall.error()));

  StartOptions options;
  options.data_dir = *data_dir;
  options.service_mode = true;
  options.blocking = std::move(blocking);
  // Capture needs no permission of its own here: the helper asks for what the console needs.
  options.desktop = std::make_shared<session::RemoteDesktop>(std::move(link),
                                                             platform::Accessibility::NotRequired);
  options.network_access = std::make_shared<WindowsNetworkAccess>(*program, std::move(*firewall));
  auto starting = start(std::move(options));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(started.error().diagnostic());
  std::shared_ptr<ServiceState> state = std::move(*started);

  base::log::info(core_target, "Windows Node started; opening the Configurator pipe");
  auto serving = ipc::server::run_service_pipe(pipe_service(state), [ready] {
    if (auto set = ready->set(); !set)
      base::log::warn(windows_host::host_target, "could not set the Node ready event",
                      {base::log::field("error", set.error().text)});
  });
  // The stop signal first: set, or its sender gone, both end the runner without failure.
  auto racing = stop.changed() || std::move(serving);
  auto ended = co_await std::move(racing);
  std::expected<void, std::string> result;
  if (ended.index() == 1) result = std::unexpected(ipc::server::text(std::get<1>(ended)));

  auto stopping = shutdown(state);
  co_await std::move(stopping);
  co_return result;
}

namespace supervision {

std::expected<void, windows_host::HostError> run_node_thread(
    windows_host::NodeThreadInputs inputs) {
  auto ended = run_on_runtime([&inputs](asio::any_io_executor blocking) {
    return run_service_node(inputs.link, inputs.ready, std::move(inputs.stop), std::move(blocking));
  });
  if (!ended) return std::unexpected(windows_host::HostError::own(ended.error()));
  return {};
}

}  // namespace supervision
}  // namespace quillmere::service
