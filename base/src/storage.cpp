// The platform-neutral half of stored files: names, texts. The system calls are in posix/ and
// win32/ (storage_system.hpp).
#include "quillmere/base/storage.hpp"

#include <fmt/format.h>

#include <charconv>

#include "storage_system.hpp"

namespace quillmere::base::storage {
namespace {

std::string_view step_text(StorageStep step) {
  switch (step) {
    case StorageStep::CreateFolder:
      return "could not create the folder";
    case StorageStep::CheckFolder:
      return "could not use the data folder";
    case StorageStep::CreateTemporary:
      return "could not create the temporary file";
    case StorageStep::Write:
      return "could not write the temporary file";
    case StorageStep::Flush:
      return "could not flush the temporary file";
    case StorageStep::Rename:
      return "could not rename the temporary file to";
    case StorageStep::SyncFolder:
      return "could not sync the folder";
    case StorageStep::Read:
      return "could not read";
    case StorageStep::Clean:
      return "could not remove the stale temporary file";
  }
  return "storage failure on";
}

}  // namespace

std::optional<std::uint64_t> temporary_writer(std::string_view name) {
  constexpr std::string_view suffix = ".tmp";
  constexpr std::size_t hex_digits = 16;
  if (!name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  if (name.size() < hex_digits + 1) return std::nullopt;
  const std::string_view hex = name.substr(name.size() - hex_digits);
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  name.remove_suffix(hex_digits);
  if (!name.ends_with('-')) return std::nullopt;
  name.remove_suffix(1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view digits = name.substr(dot + 1);
  std::uint64_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || pid == 0 ||
      digits.front() == '+') {
    return std::nullopt;
  }
  return pid;
}

std::string StorageError::text() const {
  const bool folder = step == StorageStep::CheckFolder || step == StorageStep::CreateFolder;
  const std::string subject = folder ? fmt::format("data folder {}", path.string()) : path.string();
  switch (refusal) {
    case Refusal::None:
      return fmt::format("{} {}: {} (os error {})", step_text(step), path.string(),
                         os_error_text(code), code);
    case Refusal::SymbolicLink:
      return fmt::format("{} is a symbolic link, not a regular file", subject);
    case Refusal::Folder:
      return fmt::format("{} is a folder, not a regular file", subject);
    case Refusal::Fifo:
      return fmt::format("{} is a FIFO, not a regular file", subject);
    case Refusal::Device:
      return fmt::format("{} is a device, not a regular file", subject);
    case Refusal::Socket:
      return fmt::format("{} is a socket, not a regular file", subject);
    case Refusal::NotAFolder:
      return fmt::format("{} is not a folder", subject);
    case Refusal::TooLarge:
      return fmt::format("{} is too large (at least {} bytes; at most {} are allowed)", subject,
                         found, limit);
    case Refusal::OtherOwner:
    case Refusal::WritableByOthers:
    case Refusal::ReadableByOthers:
      return access_text(*this, subject);
  }
  return subject;
}

std::string text(const StorageError& error) { return error.text(); }

std::filesystem::path temporary_path(const std::filesystem::path& target, std::uint64_t pid,
                                     std::uint64_t random) {
  std::filesystem::path temporary = target;
  temporary.replace_extension(fmt::format("{}-{:016x}.tmp", pid, random));
  return temporary;
}

std::expected<void, StorageError> write_atomically(const std::filesystem::path& path,
                                                   std::string_view text) {
  return write_atomically(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace quillmere::base::storage
