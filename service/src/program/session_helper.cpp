// The session-helper mode: the helper serves the service's desktop requests over its standard
// input and output, with the Windows desktop in the Windows build. A build without one serves
// them with the in-memory desktop; the one who starts it may then hand it captured keys to yield
// once capture starts, in QUILLMERE_SESSION_KEYS.

#include <cstdlib>
#include <expected>
#include <string>

#include "quillmere/base/log.hpp"
#include "quillmere/platform/windows/desktop.hpp"
#include "quillmere/service/program.hpp"
#include "quillmere/session/helper_desktop.hpp"
#include "quillmere/session/pipe_stream.hpp"
#include "quillmere/session/serve.hpp"

namespace quillmere::service::program {

std::expected<void, std::string> run_session_helper_mode() {
  // Standard output is the link; the log stays on standard error.
  base::log::init_from_environment();
  auto desktop = platform::create_session_helper_desktop();
  if (!desktop) {
    std::vector<platform::CapturedEvent> script;
    if (const char* keys = std::getenv("QUILLMERE_SESSION_KEYS")) {
      auto parsed = session::scripted_keys(keys);
      if (!parsed)
        return std::unexpected(
            std::string("QUILLMERE_SESSION_KEYS is not a list of usage:pressed keys"));
      script = std::move(*parsed);
    }
    desktop = session::in_memory_helper_desktop(std::move(script));
  }
  auto requests = session::link::pipe_input(session::link::standard_input());
  auto served = session::serve::run_session_helper(
      std::move(*desktop), *requests, session::link::pipe_output(session::link::standard_output()));
  if (!served) return std::unexpected(served.error().text());
  return {};
}

}  // namespace quillmere::service::program
