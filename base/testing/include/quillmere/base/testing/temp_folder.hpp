#pragma once

// A fresh folder for one test, under the system's temporary folder, removed with everything in it.

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace quillmere::base::testing {

class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    // create_directory reports an existing folder as false: another name is tried then.
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      auto candidate =
          base / ("quillmere-test-" + std::to_string(random()) + "-" + std::to_string(random()));
      std::error_code ec;
      if (!std::filesystem::create_directory(candidate, ec) || ec) continue;
      // Only its owner may enter it (mode 0700), as a data folder is made.
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, ec);
      path_ = candidate;
    }
  }
  ~TempFolder() {
    std::error_code ignored;
    namespace fs = std::filesystem;
    // A case may have taken the rights away.
    fs::permissions(path_, fs::perms::owner_all, ignored);
    for (const auto& entry : fs::recursive_directory_iterator(path_, ignored)) {
      if (entry.is_directory(ignored)) fs::permissions(entry.path(), fs::perms::owner_all, ignored);
    }
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quillmere::base::testing
