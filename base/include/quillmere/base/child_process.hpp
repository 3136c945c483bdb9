#pragma once

// A child process of one of our own programs, its standard input and output connected to this
// process by pipes (standard error is shared). Started with posix_spawn on Linux and CreateProcess
// on Windows; the program is started directly, never through a shell.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quillmere::base::process {

// The full path of this process's own program file: what finds the files installed beside it.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> running_program();

class ChildProcess {
 public:
  // Starts `program` with `arguments` (not counting the program itself), with this process's
  // environment or, when given, only `environment` (NAME=value entries); a failure is the
  // system's text.
  [[nodiscard]] static std::expected<ChildProcess, std::string> start(
      const std::filesystem::path& program, const std::vector<std::string>& arguments,
      const std::optional<std::vector<std::string>>& environment = std::nullopt);

  // Closes both pipes; a child still running a second later is ended.
  ~ChildProcess();
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line the child wrote, without its line end; none once its output has ended or when
  // no whole line came within `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // Writes all of `bytes` to the child's input; false when the pipe is closed.
  bool write(std::string_view bytes);
  // Closes the child's input: a child that reads it sees its end.
  void close_input();
  // The child's exit code once it has ended, waiting at most `limit`; none while it runs.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Ends the child at once (SIGKILL, TerminateProcess) and waits for it; false when it had ended
  // already.
  bool kill();

  struct System;

 private:
  explicit ChildProcess(std::unique_ptr<System> system);
  std::unique_ptr<System> system_;
  std::string buffer_;
};

}  // namespace quillmere::base::process
