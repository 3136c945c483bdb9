#pragma once
// Whether a file's mode bits say who may read and write it, so that a test can open a data folder
// to other users with std::filesystem::permissions: on Linux. On Windows the access list decides
// (std::filesystem::permissions only sets the read-only attribute), so those tests skip there.

namespace quillmere::base::testing {

#ifdef _WIN32
inline constexpr bool file_modes_grant_access = false;
#else
inline constexpr bool file_modes_grant_access = true;
#endif

inline constexpr const char* file_modes_skip =
    "on Windows the access list, not the mode, says who may write a file";

}  // namespace quillmere::base::testing
