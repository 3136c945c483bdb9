#pragma once

// Where a Node keeps its files (mesh.json, identity.json, config.json, ...).

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/base/storage.hpp"

namespace quillmere::mesh::data_dir {

// Looks up one environment variable; none when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
Environment process_environment();

// The data folder of the service and its session helper: "quillmere" in the folder that
// "ProgramData" names; without it the failure "ProgramData is unavailable" on Windows and
// /var/lib/quillmere on Linux.
[[nodiscard]] std::expected<std::filesystem::path, std::string> service_data_dir(
    const Environment& environment = process_environment());

// The data folder of a console Node: $QUILLMERE_DATA_DIR, else "quillmere" in the user's
// application-data folder, else in the current folder. Empty variables count as unset. The
// application-data folder is $XDG_DATA_HOME, else $HOME/.local/share on Linux (a relative
// $XDG_DATA_HOME is ignored, as the base-directory convention says), and the roaming
// application-data folder on Windows.
std::filesystem::path default_data_dir(const Environment& environment = process_environment());

// Prepares the data folder at start and returns it: creates it (and missing parents) with mode
// 0700, refuses one that another user owns, that others can write or that the process cannot
// use (the failure names the folder), and removes the temporary files of writers that are gone.
[[nodiscard]] std::expected<std::filesystem::path, base::storage::StorageError> ensure(
    const std::filesystem::path& folder);

}  // namespace quillmere::mesh::data_dir
