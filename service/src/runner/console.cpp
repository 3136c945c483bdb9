#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "quillmere/base/log.hpp"
#include "quillmere/ipc/server.hpp"
#include "quillmere/mesh/data_dir.hpp"
#include "quillmere/service/network.hpp"
#include "quillmere/service/pipe.hpp"
#include "quillmere/service/runner.hpp"
#include "quillmere/service/state.hpp"

namespace quillmere::service {

using namespace asio::experimental::awaitable_operators;

std::string texts::console_banner(std::string_view pipe_name,
                                  const std::filesystem::path& data_dir) {
  return fmt::format("quillmere-core IPC socket: {}\n(data dir: {})\n", pipe_name,
                     data_dir.string());
}

std::string console_pipe_name(const std::filesystem::path& data_dir) {
  std::string name = ipc::pipe_name();
  if (!name.empty() || std::getenv("QUILLMERE_IPC")) return name;
  // Without a runtime folder the socket goes into the data folder, which only this user can enter.
  return (data_dir / "quillmere.sock").string();
}

asio::awaitable<std::expected<void, std::string>> run_console_node(asio::any_io_executor blocking) {
  const std::filesystem::path data_dir = mesh::data_dir::default_data_dir();
  auto executor = co_await asio::this_coro::executor;
  // Ctrl-C is caught from the start, so that one pressed while the Node starts still shuts it
  // down in order.
  asio::signal_set interrupt(executor, SIGINT, SIGTERM);

  StartOptions options;
  options.data_dir = data_dir;
  options.blocking = std::move(blocking);
  options.network_access = std::make_shared<network::UnmanagedNetworkAccess>(true);
  auto starting = start(std::move(options));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(started.error().diagnostic());
  std::shared_ptr<ServiceState> state = std::move(*started);

  const std::string pipe = console_pipe_name(data_dir);
  base::log::info(core_target, fmt::format(fmt::runtime(texts::ipc_listening), pipe));
  const std::string banner = texts::console_banner(pipe, data_dir);
  std::fwrite(banner.data(), 1, banner.size(), stderr);
  std::fflush(stderr);

  // Ctrl-C or the end of the pipe server, whichever comes first; a failure to wait for the signal
  // counts as Ctrl-C.
  auto serving = ipc::server::run_console_pipe(pipe, pipe_service(state));
  auto racing =
      interrupt.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) || std::move(serving);
  auto ended = co_await std::move(racing);
  std::expected<void, std::string> result;
  if (ended.index() == 1) result = std::unexpected(ipc::server::text(std::get<1>(ended)));

  auto stopping = shutdown(state);
  co_await std::move(stopping);
  co_return result;
}

}  // namespace quillmere::service
