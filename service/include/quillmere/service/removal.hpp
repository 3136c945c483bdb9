#pragma once
// Removing this Node from the computer: the files of the data folder that carry its identity, its
// Mesh and its settings. Logs, crash dumps, the input-diagnostics files and leftover temporary
// files stay, and so does the folder itself.

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillmere::service {

inline constexpr std::string_view removal_target = "quillmere_core::service::removal";

// The Node's files, in the order they are deleted; the folder "portals" goes after them.
inline constexpr std::array<std::string_view, 6> node_files = {
    "config.json",     "identity.json",     "mesh.json",
    "held-input.json", "update-check.json", "node-stopped"};
inline constexpr std::string_view portals_folder = "portals";

// Deletes the files above (a missing one is skipped), then the portals folder with everything in
// it. Stops at the first entry that cannot be deleted: "Could not delete {name}: {error}", the
// later entries left in place. Can be repeated after a failure.
[[nodiscard]] std::expected<void, std::string> forget_node_files(
    const std::filesystem::path& data_dir);

}  // namespace quillmere::service
