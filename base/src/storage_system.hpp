#pragma once

// What the platform-neutral half of stored files (storage.cpp) and the system half of each
// platform (posix/storage.cpp, win32/storage.cpp) share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/base/storage.hpp"

namespace quillmere::base::storage {

// Whether `name` is a temporary file name of temporary_path; gives its writer's process id.
std::optional<std::uint64_t> temporary_writer(std::string_view name);

// The system's text for an error code of StorageError (errno on Linux, a Win32 code on Windows).
std::string os_error_text(int code);

// The text of an OtherOwner, WritableByOthers or ReadableByOthers refusal of `subject`: a file
// mode and its chmod on Linux, the access list on Windows.
std::string access_text(const StorageError& error, const std::string& subject);

}  // namespace quillmere::base::storage
