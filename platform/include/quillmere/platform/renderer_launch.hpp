#pragma once
// Starting the Portal renderer program (quillmere-portal) as a child process: a private pipe is
// its standard input, output and error (the renderer only reads it), and a status pipe receives
// its 32-bit exit status; nothing else is inherited. The renderer's messages are written to the
// pipe one line per write, never waiting.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "quillmere/protocol/portal_messages.hpp"

namespace quillmere::platform {

using protocol::portal_messages::PortalMessage;
using protocol::portal_messages::PortalWrite;

// The desktop a renderer runs on.
enum class RendererDesktop : std::uint8_t { Default, Winlogon };
// "Default" or "Winlogon".
std::string_view name(RendererDesktop desktop);

// A running renderer: its process and the writing end of its input pipe.
class RendererProcess {
 public:
  virtual ~RendererProcess() = default;
  // One line in one write: all of it, none (the pipe is full), or the failure.
  [[nodiscard]] virtual std::expected<PortalWrite, std::error_code> write(
      const PortalMessage& message) = 0;
  // None while it runs; once it has ended, its status (none when it cannot be read).
  virtual std::optional<std::optional<std::uint32_t>> exited() = 0;
  // Ends it if it still runs (waiting at most 500 ms) and closes its handles.
  virtual void end() = 0;
};

class RendererLauncher {
 public:
  virtual ~RendererLauncher() = default;
  [[nodiscard]] virtual std::expected<std::unique_ptr<RendererProcess>, std::error_code> launch(
      RendererDesktop desktop) = 0;
};

// Starts `renderer` with posix_spawn (CreateProcess on Windows).
std::unique_ptr<RendererLauncher> process_launcher(std::filesystem::path renderer);

// The renderer beside the running program: its path with the file name "quillmere-portal".
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> renderer_beside_program();

}  // namespace quillmere::platform
