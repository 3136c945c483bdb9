#pragma once

// Whole-file replacement for every file the system stores, and creation of data folders.
//
// A reader of a file written here, or a process that stops at any moment, finds either the
// complete old content or the complete new content: the bytes go to a temporary sibling that is
// created exclusively (never an existing file, never through a symbolic link, mode 0600), flushed
// to the device, renamed over the target, and then the folder is synced so the rename itself
// survives a power loss.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmere::storage {

// The step of a storage operation that failed.
enum class StorageStep {
  CreateFolder,     // creating the target's folder or one above it
  CreateTemporary,  // creating the temporary sibling
  Write,            // writing the bytes
  Flush,            // flushing the temporary file to the device, or closing it
  Rename,           // renaming the temporary file over the target
  SyncFolder,       // syncing the folder after the rename
  Read,             // reading a file back
};

// A failed storage operation: the step, and the operating system's error code (errno).
struct StorageError {
  StorageStep step;
  int code = 0;

  // "could not rename the temporary file: Is a directory (os error 21)"
  std::string text() const;
  friend bool operator==(const StorageError&, const StorageError&) = default;
};
std::string text(const StorageError& error);

// The temporary sibling used to write `target`: the target's extension (after its last dot) is
// replaced by "<pid>-<16 lowercase hex digits of random>.tmp"; a name without an extension gets
// the new one appended after a dot. mesh.json, pid 812, random 31 -> mesh.812-000000000000001f.tmp
std::filesystem::path temporary_path(const std::filesystem::path& target, std::uint64_t pid,
                                     std::uint64_t random);

// Replaces the file at `path` by `bytes` as a whole; creates missing folders of `path` (mode
// 0700). Returns only once the new content is on the device under the target's name. On a
// failure before the rename the target is untouched and the temporary file is removed.
std::expected<void, StorageError> write_atomically(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes);
std::expected<void, StorageError> write_atomically(const std::filesystem::path& path,
                                                   std::string_view text);

// Creates `folder` and every missing folder above it with mode 0700. An existing folder is no
// failure and keeps its mode.
std::expected<void, StorageError> create_data_folder(const std::filesystem::path& folder);

// Reads a whole file. A missing file gives std::nullopt; every other failure is returned.
std::expected<std::optional<std::string>, StorageError> read_file(
    const std::filesystem::path& path);

}  // namespace quillmere::storage
