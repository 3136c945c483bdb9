// The session-helper mode: the helper serves the service's desktop requests over its standard
// input and output, with the Windows desktop in the Windows build. A build without one serves
// them with the in-memory desktop; the one who starts it may then hand it captured keys to yield
// once capture starts, in QUILLMERE_SESSION_KEYS.

#include <cstdlib>
#include <expected>
#include <string>

#include "quillmere/base/log.hpp"
#include "quillmere/platform/windows/desktop.hpp"
#include "quillmere/service/logging.hpp"
#include "quillmere/service/program.hpp"
#include "quillmere/service/windows_host.hpp"
#include "quillmere/session/helper_desktop.hpp"
#include "quillmere/session/pipe_stream.hpp"
#include "quillmere/session/serve.hpp"

namespace quillmere::service::program {

std::expected<void, std::string> run_session_helper_mode() {
  // Standard output is the link. The service gives the helper no standard error, so in the Windows
  // build its log goes to a file of its own in the service's data folder (or the input-diagnostics
  // file the folder's marker asks for); elsewhere, and where that folder is unknown, the log stays
  // on standard error.
#ifdef _WIN32
  if (auto data_dir = windows_host::service_data_dir())
    logging::init_session_log(*data_dir);
  else
    base::log::init_from_environment();
#else
  base::log::init_from_environment();
#endif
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
