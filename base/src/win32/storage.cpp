// Stored files on Windows: the same checks and whole-file replacement as on Linux, in their Win32
// forms. The owner and the access list stand in for the uid and the mode: a data folder or stored
// file must belong to this user (or the administrators or the system, who own what an elevated
// process or the service makes), and its access list may let no one else change it (nor read it,
// for a secret). Folders and temporary files are created with an owner-only access list, which
// what is made inside inherits. The temporary file is created exclusively (CREATE_NEW opens
// nothing that exists, link or not), a reparse point (symbolic link, junction) is never followed
// to a stored file, and the rename is written through, so there is no folder to sync.
#include "quillmere/base/storage.hpp"

#include <aclapi.h>
#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <vector>

#include "quillmere/base/random.hpp"
#include "quillmere/base/win32/system.hpp"
#include "storage_system.hpp"

namespace quillmere::base::storage {

std::string os_error_text(int code) { return win32::error_text(static_cast<DWORD>(code)); }

std::string access_text(const StorageError& error, const std::string& subject) {
  switch (error.refusal) {
    case Refusal::OtherOwner:
      return fmt::format("{} belongs to another user", subject);
    case Refusal::WritableByOthers:
      return fmt::format(
          "{} can be changed by other users; allow only its owner to change it (its access list)",
          subject);
    default:
      return fmt::format(
          "{} can be read by other users; it holds a secret, so allow only its owner to read it "
          "(its access list)",
          subject);
  }
}

namespace {

using win32::Handle;

std::unexpected<StorageError> fail(StorageStep step, DWORD code, std::filesystem::path path) {
  return std::unexpected(StorageError{step, static_cast<int>(code), std::move(path)});
}

std::unexpected<StorageError> refuse(StorageStep step, Refusal refusal, std::filesystem::path path,
                                     std::uint64_t found = 0, std::uint64_t limit = 0) {
  return std::unexpected(StorageError{step, 0, std::move(path), refusal, found, limit});
}

bool missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// The kind of an entry (from its attributes, without following it) that is not a regular file.
std::optional<Refusal> not_regular(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Refusal::SymbolicLink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Refusal::Folder;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return Refusal::Device;
  return std::nullopt;
}

// Whether the object's owner is this user, the administrators or the system.
std::expected<bool, DWORD> owned_here(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = ::GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                     nullptr, nullptr, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return std::unexpected(rc);
  const bool trusted = win32::is_trusted_sid(owner);
  ::LocalFree(descriptor);
  return trusted;
}

// Checks who owns an open folder or file and who else may change (or, for a secret, read) it.
std::expected<void, StorageError> check_access(HANDLE object, StorageStep step,
                                               const std::filesystem::path& path, bool owner_only) {
  auto owned = owned_here(object);
  if (!owned) return fail(step, owned.error(), path);
  if (!*owned) return refuse(step, Refusal::OtherOwner, path);
  auto writable = win32::open_to_others(object, true);
  if (!writable) return fail(step, writable.error(), path);
  if (*writable) return refuse(step, Refusal::WritableByOthers, path);
  if (owner_only) {
    auto readable = win32::open_to_others(object, false);
    if (!readable) return fail(step, readable.error(), path);
    if (*readable) return refuse(step, Refusal::ReadableByOthers, path);
  }
  return {};
}

// The checked data folder, open; an invalid handle when it does not exist.
std::expected<Handle, StorageError> open_folder(const std::filesystem::path& folder) {
  Handle dir(::CreateFileW(folder.c_str(), READ_CONTROL | FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir.valid()) {
    const DWORD code = ::GetLastError();
    if (missing(code)) return Handle();
    if (code == ERROR_DIRECTORY)
      return refuse(StorageStep::CheckFolder, Refusal::NotAFolder, folder);
    return fail(StorageStep::CheckFolder, code, folder);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(dir.get(), &info))
    return fail(StorageStep::CheckFolder, ::GetLastError(), folder);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return refuse(StorageStep::CheckFolder, Refusal::NotAFolder, folder);
  if (auto checked = check_access(dir.get(), StorageStep::CheckFolder, folder, false); !checked)
    return std::unexpected(checked.error());
  return dir;
}

// Creates every missing level of `folder` with the owner-only access list.
std::expected<void, StorageError> make_folders(const std::filesystem::path& folder) {
  auto security = win32::OwnerOnly::make();
  if (!security) return fail(StorageStep::CreateFolder, security.error(), folder);
  std::filesystem::path current;
  for (const auto& part : folder) {
    current /= part;
    // "C:" and "C:\" are no folders to make.
    if (current == current.root_name() || current == current.root_path()) continue;
    if (::CreateDirectoryW(current.c_str(), security->attributes())) continue;
    const DWORD code = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(current.c_str());
    if (code != ERROR_ALREADY_EXISTS &&
        (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0))
      return fail(StorageStep::CreateFolder, code, current);
  }
  return {};
}

// Whether process `pid` may still be writing.
bool process_alive(std::uint64_t pid) {
  if (pid > std::numeric_limits<DWORD>::max()) return false;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  // A process this user may not look at still exists.
  if (!process.valid()) return ::GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD exit_code = 0;
  return !::GetExitCodeProcess(process.get(), &exit_code) || exit_code == STILL_ACTIVE;
}

}  // namespace

std::expected<void, StorageError> create_data_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  if (auto made = make_folders(folder); !made) return made;
  auto dir = open_folder(folder);
  if (!dir) return std::unexpected(dir.error());
  // Gone again between the creation and the check: someone else is working on it.
  if (!dir->valid()) return fail(StorageStep::CheckFolder, ERROR_PATH_NOT_FOUND, folder);
  return {};
}

std::expected<void, StorageError> write_atomically(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes) {
  const std::filesystem::path folder = folder_of(path);
  if (auto made = make_folders(folder); !made) return made;
  auto dir = open_folder(folder);
  if (!dir) return std::unexpected(dir.error());
  if (!dir->valid()) return fail(StorageStep::CheckFolder, ERROR_PATH_NOT_FOUND, folder);

  const DWORD existing = ::GetFileAttributesW(path.c_str());
  if (existing != INVALID_FILE_ATTRIBUTES) {
    if (auto kind = not_regular(existing)) return refuse(StorageStep::Rename, *kind, path);
  } else if (const DWORD code = ::GetLastError(); !missing(code)) {
    return fail(StorageStep::Rename, code, path);
  }

  auto security = win32::OwnerOnly::make();
  if (!security) return fail(StorageStep::CreateTemporary, security.error(), path);
  // Drawn afresh from the strong source for every write, so no other process can guess the name
  // and plant a file or link there first.
  const std::filesystem::path temporary =
      temporary_path(path, ::GetCurrentProcessId(), random::u64());
  Handle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, security->attributes(), CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail(StorageStep::CreateTemporary, ::GetLastError(), temporary);

  auto abandon = [&](StorageStep step, DWORD code, const std::filesystem::path& concerned) {
    file.reset();
    ::DeleteFileW(temporary.c_str());
    return fail(step, code, concerned);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr))
      return abandon(StorageStep::Write, ::GetLastError(), temporary);
    // A write that accepts nothing would loop forever.
    if (written == 0) return abandon(StorageStep::Write, ERROR_WRITE_FAULT, temporary);
    done += written;
  }
  if (!::FlushFileBuffers(file.get()))
    return abandon(StorageStep::Flush, ::GetLastError(), temporary);
  if (!::CloseHandle(file.release()))
    return abandon(StorageStep::Flush, ::GetLastError(), temporary);
  if (!::MoveFileExW(temporary.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return abandon(StorageStep::Rename, ::GetLastError(), path);
  return {};
}

std::expected<std::optional<std::string>, StorageError> read_stored_file(
    const std::filesystem::path& path, const StoredFileRules& rules) {
  auto dir = open_folder(folder_of(path));
  if (!dir) return std::unexpected(dir.error());
  if (!dir->valid()) return std::optional<std::string>{};

  // Judged before opening, as on Linux; what was opened is judged again below.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (missing(code)) return std::optional<std::string>{};
    return fail(StorageStep::Read, code, path);
  }
  if (auto kind = not_regular(attributes)) return refuse(StorageStep::Read, *kind, path);

  Handle file(::CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    const DWORD code = ::GetLastError();
    if (missing(code)) return std::optional<std::string>{};
    return fail(StorageStep::Read, code, path);
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag))
    return fail(StorageStep::Read, ::GetLastError(), path);
  if (auto kind = not_regular(tag.FileAttributes)) return refuse(StorageStep::Read, *kind, path);
  if (::GetFileType(file.get()) != FILE_TYPE_DISK)
    return refuse(StorageStep::Read, Refusal::Device, path);
  if (auto checked = check_access(file.get(), StorageStep::Read, path, rules.owner_only); !checked)
    return std::unexpected(checked.error());
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return fail(StorageStep::Read, ::GetLastError(), path);
  if (static_cast<std::uint64_t>(size.QuadPart) > rules.max_bytes) {
    return refuse(StorageStep::Read, Refusal::TooLarge, path,
                  static_cast<std::uint64_t>(size.QuadPart), rules.max_bytes);
  }

  // The size may have grown since: read at most one byte past the limit to notice.
  std::string content;
  content.reserve(static_cast<std::size_t>(size.QuadPart));
  char buffer[65536];
  for (;;) {
    const std::uint64_t room = rules.max_bytes - content.size() + 1;
    const auto want = static_cast<DWORD>(std::min<std::uint64_t>(room, sizeof buffer));
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, want, &n, nullptr))
      return fail(StorageStep::Read, ::GetLastError(), path);
    if (n == 0) break;
    content.append(buffer, n);
    if (content.size() > rules.max_bytes) {
      return refuse(StorageStep::Read, Refusal::TooLarge, path, content.size(), rules.max_bytes);
    }
  }
  return std::optional<std::string>(std::move(content));
}

std::expected<std::size_t, StorageError> remove_stale_temporary_files(
    const std::filesystem::path& folder) {
  auto dir = open_folder(folder);
  if (!dir) return std::unexpected(dir.error());
  if (!dir->valid()) return 0;

  std::vector<std::wstring> stale;
  WIN32_FIND_DATAW entry{};
  const std::filesystem::path pattern = folder / L"*";
  HANDLE found = ::FindFirstFileW(pattern.c_str(), &entry);
  if (found == INVALID_HANDLE_VALUE)
    return fail(StorageStep::CheckFolder, ::GetLastError(), folder);
  do {
    if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
      continue;
    auto pid = temporary_writer(win32::utf8(entry.cFileName));
    if (!pid || *pid == ::GetCurrentProcessId() || process_alive(*pid)) continue;
    stale.emplace_back(entry.cFileName);
  } while (::FindNextFileW(found, &entry));
  ::FindClose(found);

  std::size_t removed = 0;
  for (const std::wstring& name : stale) {
    if (::DeleteFileW((folder / name).c_str())) {
      ++removed;
    } else if (const DWORD code = ::GetLastError(); !missing(code)) {
      return fail(StorageStep::Clean, code, folder / name);
    }
  }
  return removed;
}

}  // namespace quillmere::base::storage
