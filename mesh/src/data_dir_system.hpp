#pragma once

// The platform half of the data folders: where the system keeps a user's application data and
// the service's. One implementation per platform (posix/, win32/).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/mesh/data_dir.hpp"

namespace quillmere::mesh::data_dir {

// The folder in which a console Node's data folder "quillmere" is made; none when the
// environment names none.
std::optional<std::filesystem::path> user_data_base(const Environment& environment);

// An environment variable's value; an empty one counts as unset.
std::optional<std::string> environment_value(const Environment& environment, std::string_view name);

}  // namespace quillmere::mesh::data_dir
