#include <windows.h>
//
#include <fmt/format.h>

#include <algorithm>

#include "package_file.hpp"
#include "quillmere/base/win32/system.hpp"

namespace quillmere::portals {
namespace {

using base::win32::Handle;

std::string cannot_read(DWORD code) {
  return fmt::format("cannot read the file: {} (os error {})", base::win32::error_text(code), code);
}

EntryKind kind_of(DWORD attributes) {
  if ((attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0)
    return EntryKind::Other;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::Folder;
  return EntryKind::Regular;
}

}  // namespace

std::expected<EntryInfo, std::string> look_at(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
    return std::unexpected(cannot_read(::GetLastError()));
  EntryInfo info;
  info.kind = kind_of(data.dwFileAttributes);
  info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return info;
}

std::expected<std::vector<std::uint8_t>, std::string> read_limited(
    const std::filesystem::path& path, std::size_t limit) {
  // A reparse point (symbolic link, junction) is opened itself, never what it points to, and
  // then refused.
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return std::unexpected(cannot_read(::GetLastError()));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag))
    return std::unexpected(cannot_read(::GetLastError()));
  if (kind_of(tag.FileAttributes) != EntryKind::Regular ||
      ::GetFileType(file.get()) != FILE_TYPE_DISK)
    return std::unexpected("not a regular file");
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return std::unexpected(cannot_read(::GetLastError()));

  return read_bounded(
      static_cast<std::uint64_t>(std::max<LONGLONG>(size.QuadPart, 0)), limit,
      [&](std::uint8_t* at, std::size_t room) -> std::expected<std::size_t, std::string> {
        DWORD n = 0;
        if (!::ReadFile(file.get(), at, static_cast<DWORD>(room), &n, nullptr))
          return std::unexpected(cannot_read(::GetLastError()));
        return n;
      });
}

}  // namespace quillmere::portals
