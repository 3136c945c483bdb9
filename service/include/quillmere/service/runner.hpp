#pragma once
// The console runner: the one task at the top of a console Node. It starts the service and the
// Node, tells where the socket and the data folder are, waits for Ctrl-C, and shuts the service
// down in order before it returns.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quillmere/base/async/watch.hpp"
#include "quillmere/service/windows_host.hpp"

namespace quillmere::service {

inline constexpr std::string_view core_target = "quillmere_core";

namespace texts {
inline constexpr std::string_view ipc_listening = "quillmere-core IPC listening on {}";
// "quillmere-core IPC socket: {}\n(data dir: {})\n"
std::string console_banner(std::string_view pipe_name, const std::filesystem::path& data_dir);
}  // namespace texts

// The socket of a console Node: QUILLMERE_IPC when set, else quillmere.sock in
// $XDG_RUNTIME_DIR, else quillmere.sock in the data folder.
std::string console_pipe_name(const std::filesystem::path& data_dir);

// Runs a console Node with its Configurator pipe until Ctrl-C (SIGINT, or SIGTERM) or the end of
// the pipe server, and returns once the Node has stopped.
// `blocking` is the pool for blocking work. A failure is the diagnostic text for "Error: {}".
asio::awaitable<std::expected<void, std::string>> run_console_node(asio::any_io_executor blocking);

// The service runner, on the thread quillmere-node: starts the service and the Node in the
// service's data folder, with the Node's desktop the session helper's over `link`, opens the
// service's Configurator pipe (which sets the Node ready event once it listens) and runs until the
// stop signal (set, or its sender released) or the end of the pipe server; the Node has stopped
// when it returns.
asio::awaitable<std::expected<void, std::string>> run_service_node(
    session::SessionLink link, std::shared_ptr<windows_host::NodeReadyEvent> ready,
    base::async::WatchReceiver<bool> stop, asio::any_io_executor blocking);

// A runner's body on the multi-thread runtime: the calling thread and the runtime's workers
// drive the coroutines; blocking work goes to a pool of its own, handed to the body. Returns once
// the body has ended; a failure to start the runtime is a failure too.
using RunnerBody =
    std::function<asio::awaitable<std::expected<void, std::string>>(asio::any_io_executor)>;
[[nodiscard]] std::expected<void, std::string> run_on_runtime(RunnerBody body);

namespace supervision {
// The body of the thread quillmere-node: the service runner on a runtime of its own.
[[nodiscard]] std::expected<void, windows_host::HostError> run_node_thread(
    windows_host::NodeThreadInputs inputs);
}  // namespace supervision

}  // namespace quillmere::service
