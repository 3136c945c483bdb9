#pragma once
// Where the events of quillmere-core go, decided once per process before its mode starts: the
// terminal in console mode, a file per process in the data folder for the service and the session
// helper, or, when the data folder holds the marker `enable-input-diagnostics`, only the secure
// desktop's diagnostics in a file of their own. Lines carry the UTC time with microseconds, the
// level, the message and the fields; never the target.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::service::logging {

inline constexpr std::string_view input_diagnostics_marker = "enable-input-diagnostics";
inline constexpr std::string_view input_diagnostics_directives =
    "off,quillmere_secure_desktop=debug";
// The one target the input-diagnostics log records.
inline constexpr std::string_view secure_desktop_target = "quillmere_secure_desktop";
// Older log files of a role left in place beside the new one.
inline constexpr std::size_t kept_logs = 3;
// How many other names are tried when a process's log file name is taken: "{role}-{pid}-1.log"
// up to "{role}-{pid}-9.log".
inline constexpr unsigned log_name_retries = 9;

// Standard output, always in colour, filtered by SPDLOG_LEVEL (default info).
void init_console_log();

// Prunes the role's old logs and logs to a new "{role}-{pid}.log" in the data folder, filtered by
// SPDLOG_LEVEL (default info); installs the panic hook. Never fails: when no file can be created
// the events are formatted and dropped.
void init_file_log(const std::filesystem::path& data_dir, std::string_view role);

// Logs only the secure desktop's DEBUG-and-above events, to a new
// "input-diagnostics-{pid}.log". False when the file cannot be created or another log is
// installed. The lines carry no key codes or characters: only the fields of diagnostics_field
// are written.
bool init_input_diagnostics(const std::filesystem::path& data_dir);

// The session helper's log: input diagnostics when the marker is in the data folder and that log
// starts, else the file log of the role "session".
void init_session_log(const std::filesystem::path& data_dir);

// Whether a field of that name may be written to the input-diagnostics log: names of
// descriptions (desktop, reason, error, exit_code, portal), never of input content.
bool diagnostics_field(std::string_view name);

// The handler of a program ending on an unhandled failure: logs ERROR "panic" with the field
// `info` under the target quillmere_core, then aborts. Writes nothing to standard error.
[[noreturn]] void panic_hook();

// Deletes the role's oldest log files ("{prefix}...log", case-sensitive) so that the newest
// `kept_logs` stay, ordered by last-write time, then path. A folder that cannot be listed and
// files that cannot be deleted are left as they are.
void prune_logs(const std::filesystem::path& data_dir, std::string_view prefix);

// The name of a process's log file: "{stem}-{pid}.log", or "{stem}-{pid}-{attempt}.log" for a
// retry.
std::string log_file_name(std::string_view stem, std::uint64_t pid, unsigned attempt);

}  // namespace quillmere::service::logging
