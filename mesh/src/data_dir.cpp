#include "quillmere/mesh/data_dir.hpp"

#include <cstdlib>
#include <system_error>

#include "data_dir_system.hpp"
#include "quillmere/base/log.hpp"

namespace quillmere::mesh::data_dir {
namespace {

constexpr std::string_view target = "quillmere_core::data_dir";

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

std::optional<std::string> environment_value(const Environment& environment,
                                             std::string_view name) {
  return non_empty(environment, name);
}

std::filesystem::path default_data_dir(const Environment& environment) {
  if (auto explicit_dir = non_empty(environment, "QUILLMERE_DATA_DIR")) return *explicit_dir;
  if (auto base = user_data_base(environment)) return *base / "quillmere";
  std::error_code ignored;
  auto current = std::filesystem::current_path(ignored);
  return (ignored ? std::filesystem::path(".") : current) / "quillmere";
}

std::expected<std::filesystem::path, base::storage::StorageError> ensure(
    const std::filesystem::path& folder) {
  if (auto created = base::storage::create_data_folder(folder); !created) {
    return std::unexpected(created.error());
  }
  // Writers killed mid-write leave their temporary files; nothing else would ever remove them.
  auto removed = base::storage::remove_stale_temporary_files(folder);
  if (!removed) {
    base::log::warn(target, "could not remove temporary files left in the data folder",
                    {base::log::field("error", removed.error())});
  } else if (*removed > 0) {
    base::log::info(
        target, "removed temporary files left in the data folder",
        {base::log::field("count", *removed), base::log::field("path", folder.string())});
  }
  return folder;
}

}  // namespace quillmere::mesh::data_dir
