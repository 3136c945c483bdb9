#pragma once
// The console runner: the one task at the top of a console Node. It starts the service and the
// Node, tells where the socket and the data folder are, waits for Ctrl-C, and shuts the service
// down in order before it returns.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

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

}  // namespace quillmere::service
