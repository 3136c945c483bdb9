#pragma once
// What the registration's shared logic asks of the build's platform.

#include <filesystem>
#include <string>
#include <vector>

namespace quillmere::configurator_kit::registration_platform {

// The three program files of an installation, the Configurator first, then the service program.
const std::vector<std::string>& program_files();
// Whether two full paths name the same program (Windows ignores letter case).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
bool is_real_file(const std::filesystem::path& path);
bool is_real_directory(const std::filesystem::path& path);

}  // namespace quillmere::configurator_kit::registration_platform
