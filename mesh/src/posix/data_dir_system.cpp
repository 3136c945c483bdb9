#include "data_dir_system.hpp"

namespace quillmere::mesh::data_dir {

// "quillmere" in the folder "ProgramData" names, as on Windows, so that a service run here can
// be given a folder of its own; /var/lib/quillmere without it.
std::expected<std::filesystem::path, std::string> service_data_dir(const Environment& environment) {
  if (auto program_data = environment_value(environment, "ProgramData"))
    return std::filesystem::path(*program_data) / "quillmere";
  return std::filesystem::path("/var/lib/quillmere");
}

// $XDG_DATA_HOME (when absolute: the base-directory convention ignores a relative one), else
// $HOME/.local/share.
std::optional<std::filesystem::path> user_data_base(const Environment& environment) {
  if (auto xdg = environment_value(environment, "XDG_DATA_HOME")) {
    std::filesystem::path base(*xdg);
    if (base.is_absolute()) return base;
  }
  if (auto home = environment_value(environment, "HOME")) {
    return std::filesystem::path(*home) / ".local" / "share";
  }
  return std::nullopt;
}

}  // namespace quillmere::mesh::data_dir
