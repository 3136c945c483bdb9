#include "quillmere/mesh/data_dir.hpp"

#include <cstdlib>
#include <system_error>

namespace quillmere::data_dir {
namespace {

std::optional<std::string> non_empty(const Environment& environment, std::string_view name) {
  auto value = environment(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::filesystem::path service_data_dir() { return "/var/lib/quillmere"; }

std::filesystem::path default_data_dir(const Environment& environment) {
  if (auto explicit_dir = non_empty(environment, "QUILLMERE_DATA_DIR")) return *explicit_dir;
  if (auto xdg = non_empty(environment, "XDG_DATA_HOME")) {
    std::filesystem::path base(*xdg);
    if (base.is_absolute()) return base / "quillmere";
  }
  if (auto home = non_empty(environment, "HOME")) {
    return std::filesystem::path(*home) / ".local" / "share" / "quillmere";
  }
  std::error_code ignored;
  auto current = std::filesystem::current_path(ignored);
  return (ignored ? std::filesystem::path(".") : current) / "quillmere";
}

std::expected<std::filesystem::path, storage::StorageError> ensure(
    const std::filesystem::path& folder) {
  if (auto created = storage::create_data_folder(folder); !created) {
    return std::unexpected(created.error());
  }
  return folder;
}

}  // namespace quillmere::data_dir
