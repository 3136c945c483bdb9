#include "quillmere/service/removal.hpp"

#include <fmt/format.h>

#include <system_error>

namespace quillmere::service {
namespace {

std::unexpected<std::string> could_not_delete(std::string_view name, const std::error_code& ec) {
  return std::unexpected(fmt::format("Could not delete {}: {}", name, ec.message()));
}

}  // namespace

std::expected<void, std::string> forget_node_files(const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  for (const std::string_view name : node_files) {
    const fs::path path = data_dir / name;
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::not_found) continue;
    if (ec) return could_not_delete(name, ec);
    // Only files go: a folder that took one of these names is not the Node's and is refused.
    if (status.type() == fs::file_type::directory)
      return could_not_delete(name, std::make_error_code(std::errc::is_a_directory));
    if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
      return could_not_delete(name, ec);
  }
  std::error_code ec;
  // remove_all deletes a link in the folder's place without following it.
  fs::remove_all(data_dir / portals_folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return could_not_delete(portals_folder, ec);
  return {};
}

}  // namespace quillmere::service
