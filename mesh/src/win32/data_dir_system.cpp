#include <windows.h>
// windows.h first: the shell's headers need its types.
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include "data_dir_system.hpp"

namespace quillmere::mesh::data_dir {

// The common application-data folder that "ProgramData" names, joined with "quillmere".
std::expected<std::filesystem::path, std::string> service_data_dir(const Environment& environment) {
  auto program_data = environment_value(environment, "ProgramData");
  if (!program_data) return std::unexpected(std::string("ProgramData is unavailable"));
  return std::filesystem::path(*program_data) / "quillmere";
}

// The user's roaming application-data folder. The shell knows it whatever the environment says.
std::optional<std::filesystem::path> user_data_base(const Environment&) {
  wchar_t* found = nullptr;
  std::optional<std::filesystem::path> out;
  if (::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &found) == S_OK) {
    out = std::filesystem::path(std::wstring(found));
  }
  ::CoTaskMemFree(found);
  return out;
}

}  // namespace quillmere::mesh::data_dir
