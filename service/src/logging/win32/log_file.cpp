#include "logging/log_file.hpp"

#include <windows.h>

#include <string>

namespace quillmere::service::logging {
namespace {

class FileWriter final : public base::log::LineWriter {
 public:
  explicit FileWriter(HANDLE file) : file_(file) {}
  ~FileWriter() override { CloseHandle(file_); }

  std::optional<std::string> write(std::string_view line) override {
    while (!line.empty()) {
      DWORD written = 0;
      if (!WriteFile(file_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr))
        return "could not write the log file: error " + std::to_string(GetLastError());
      line.remove_prefix(written);
    }
    return std::nullopt;
  }

 private:
  HANDLE file_;
};

}  // namespace

std::expected<std::unique_ptr<base::log::LineWriter>, std::error_code> create_log_file(
    const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return std::unexpected(
        std::error_code(static_cast<int>(GetLastError()), std::system_category()));
  return std::make_unique<FileWriter>(file);
}

bool name_taken(const std::error_code& error) {
  return error.value() == ERROR_FILE_EXISTS || error.value() == ERROR_ALREADY_EXISTS;
}

std::uint64_t current_process_id() { return GetCurrentProcessId(); }

}  // namespace quillmere::service::logging
