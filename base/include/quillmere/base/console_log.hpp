#pragma once
// The console's log: the same events and filter as the logging facade (base/log.hpp), written to
// standard output instead of standard error, so that a console program keeps standard error for
// its own lines.

namespace quillmere::log {

// Re-reads SPDLOG_LEVEL and NO_COLOR, as init_from_environment does, and writes to standard
// output from now on.
void init_console_log();

}  // namespace quillmere::log
