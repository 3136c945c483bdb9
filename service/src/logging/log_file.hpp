#pragma once
// The system half of the log files: creating a new file and writing lines to it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>

#include "quillmere/base/log_output.hpp"

namespace quillmere::service::logging {

// Creates the file for writing; fails when anything exists at the path (never truncates, never
// appends, never follows a symbolic link). The writer owns the open file.
std::expected<std::unique_ptr<base::log::LineWriter>, std::error_code> create_log_file(
    const std::filesystem::path& path);

// The error of create_log_file for a name that is taken.
bool name_taken(const std::error_code& error);

std::uint64_t current_process_id();

}  // namespace quillmere::service::logging
