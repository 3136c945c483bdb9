// What the registration's shared logic asks of Linux: folders and path checks.

#include "registration/platform.hpp"

#include <sys/stat.h>

namespace quillmere::configurator_kit::registration_platform {

const std::vector<std::string>& program_files() {
  static const std::vector<std::string> files{"quillmere", "quillmere-core", "quillmere-portal"};
  return files;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return a == b; }

bool is_real_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_real_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace quillmere::configurator_kit::registration_platform
