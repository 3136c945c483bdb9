#pragma once
// The platform halves of the simulated host: the stop signals of a foreground service, the
// machine-wide event, the running program's path and the system's error texts.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "quillmere/service/windows_host.hpp"

namespace quillmere::service::windows_host::system {

// Keeps SIGTERM and SIGINT (Ctrl-C) for wait_for_stop_signal, in this thread and every thread
// it starts from now on.
void hold_stop_signals();
// Gives them back their usual effect.
void release_stop_signals();
// True when a stop signal arrived within the limit.
bool wait_for_stop_signal(std::chrono::milliseconds limit);

// A machine-wide name that exists while the returned object lives; a name held by another
// object, in this process or another, is the failure 183.
std::expected<std::shared_ptr<void>, SystemError> hold_name(const std::string& name);

std::expected<std::filesystem::path, SystemError> running_program();

// A failure of the last system call (errno, GetLastError) as its Win32 code and text; a call
// that failed without setting a code is 31 (ERROR_GEN_FAILURE) with a text that says so.
SystemError last_error();
// A Win32 error code with the system's text for it (Windows).
SystemError error_of(std::uint32_t code);

}  // namespace quillmere::service::windows_host::system
