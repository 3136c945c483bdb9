// clang-format off
#include "quillmere/base/win32/system.hpp"  // windows.h first
// clang-format on

#include "registration/platform.hpp"

namespace quillmere::configurator_kit::registration_platform {

const std::vector<std::string>& program_files() {
  static const std::vector<std::string> files{"Quillmere.exe", "quillmere-core.exe",
                                              "quillmere-portal.exe"};
  return files;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::wstring x = a.wstring();
  const std::wstring y = b.wstring();
  return ::CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(),
                                static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
}

bool is_real_file(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.wstring().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool is_real_directory(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.wstring().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace quillmere::configurator_kit::registration_platform
