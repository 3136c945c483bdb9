#pragma once

// The one way the system reads and writes the files it stores (mesh.json, identity.json,
// config.json, held-input.json, update-check.json, ...) and keeps their data folder.
//
// The folder a stored file lies in is its data folder. It must be a folder that belongs to the
// process's effective user, that no other user can write, and that the process can enter; when it
// is not, nothing in it is read or written. A stored file is never reached through a symbolic
// link and must be a regular file (a symbolic link, dangling or not, a FIFO, a device, a socket or
// a folder in its place is refused, never taken for a missing file, and nothing is created in its
// place); it must belong to the same user and not be writable by others, and each file has its own
// size limit, checked before and while reading.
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

namespace quillmere::base::storage {

// The step of a storage operation that failed.
enum class StorageStep {
  CreateFolder,     // creating the target's folder or one above it
  CheckFolder,      // opening or checking an existing data folder
  CreateTemporary,  // creating the temporary sibling
  Write,            // writing the bytes
  Flush,            // flushing the temporary file to the device, or closing it
  Rename,           // renaming the temporary file over the target
  SyncFolder,       // syncing the folder after the rename
  Read,             // reading a stored file
  Clean,            // removing a temporary file left by a writer that is gone
};

// Why a folder or file was refused although the system would have let it be used.
enum class Refusal : std::uint8_t {
  None,              // not a refusal: the failure is the operating system's error `code`
  SymbolicLink,      // a stored file is a symbolic link
  Folder,            // a stored file is a folder
  Fifo,              // a stored file is a FIFO
  Device,            // a stored file is a character or block device
  Socket,            // a stored file is a socket
  NotAFolder,        // a data folder is not a folder
  TooLarge,          // `found`: the bytes seen at least; `limit`: the file's size limit
  OtherOwner,        // `found`: the owner's uid; `limit`: the process's effective uid
  WritableByOthers,  // `found`: the mode
  ReadableByOthers,  // `found`: the mode (a file that holds a secret)
};

// A failed storage operation: the step, the path it concerned (the file, the temporary file or
// the folder), and either the operating system's error code (errno) or a refusal.
struct StorageError {
  StorageStep step;
  int code = 0;
  std::filesystem::path path;
  Refusal refusal = Refusal::None;
  std::uint64_t found = 0;
  std::uint64_t limit = 0;

  // "could not read /d/mesh.json: Permission denied (os error 13)",
  // "/d/mesh.json is a symbolic link, not a regular file",
  // "data folder /d can be written by other users (mode 0777); ..."
  std::string text() const;
  friend bool operator==(const StorageError&, const StorageError&) = default;
};
std::string text(const StorageError& error);

// What one kind of stored file may be.
struct StoredFileRules {
  // A larger file is refused as too large, before reading (from its size) and while reading.
  std::uint64_t max_bytes = 0;
  // The file holds a secret (a private key): group and others may not read it either.
  bool owner_only = false;
};

// The temporary sibling used to write `target`: the target's extension (after its last dot) is
// replaced by "<pid>-<16 lowercase hex digits of random>.tmp"; a name without an extension gets
// the new one appended after a dot. mesh.json, pid 812, random 31 -> mesh.812-000000000000001f.tmp
std::filesystem::path temporary_path(const std::filesystem::path& target, std::uint64_t pid,
                                     std::uint64_t random);

// Creates `folder` and every missing folder above it with mode 0700, then checks it as a data
// folder (see the top of this file). An existing folder keeps its mode.
[[nodiscard]] std::expected<void, StorageError> create_data_folder(
    const std::filesystem::path& folder);

// Replaces the file at `path` by `bytes` as a whole; creates missing folders of `path` (mode
// 0700) and checks its data folder. An existing entry at `path` that is not a regular file is
// refused before anything is written. Returns only once the new content is on the device under
// the target's name. On a failure before the rename the target is untouched and the temporary
// file is removed. The new file has mode 0600.
[[nodiscard]] std::expected<void, StorageError> write_atomically(
    const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<void, StorageError> write_atomically(const std::filesystem::path& path,
                                                                 std::string_view text);

// Reads a whole stored file under `rules`. A missing file (or a missing data folder) gives
// std::nullopt; everything else that keeps the file from being read, or that the rules refuse,
// is a failure naming the path.
[[nodiscard]] std::expected<std::optional<std::string>, StorageError> read_stored_file(
    const std::filesystem::path& path, const StoredFileRules& rules);

// Removes from the data folder the temporary files of write_atomically (the name pattern of
// temporary_path) whose writing process no longer exists; those of live processes stay. Returns
// how many were removed. A missing folder removes nothing.
[[nodiscard]] std::expected<std::size_t, StorageError> remove_stale_temporary_files(
    const std::filesystem::path& folder);

}  // namespace quillmere::base::storage
