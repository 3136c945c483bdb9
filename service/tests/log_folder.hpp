#pragma once
// Old log files of a test's folder and what the folder holds.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace quillmere::service::testing {

// A file last written `age_seconds` ago.
inline void touch(const std::filesystem::path& path, int age_seconds) {
  std::ofstream(path) << "old\n";
  std::filesystem::last_write_time(
      path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
}

inline std::set<std::string> names(const std::filesystem::path& folder) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    out.insert(e.path().filename().string());
  return out;
}

}  // namespace quillmere::service::testing
