#pragma once

// The system half of ChildProcess: one implementation per platform (posix/, win32/).

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/base/child_process.hpp"

namespace quillmere::base::process {

struct ChildProcess::System {
  static std::expected<std::unique_ptr<System>, std::string> start(
      const std::filesystem::path& program, const std::vector<std::string>& arguments,
      const std::optional<std::vector<std::string>>& environment);
  virtual ~System() = default;
  // What the child wrote, waiting at most `limit`: empty when nothing came in time, none once
  // its output has ended.
  virtual std::optional<std::string> read(std::chrono::milliseconds limit) = 0;
  virtual bool write(std::string_view bytes) = 0;
  virtual void close_input() = 0;
  virtual void close_output() = 0;
  virtual std::optional<int> wait(std::chrono::milliseconds limit) = 0;
  // False when the child had ended already.
  virtual bool kill() = 0;
};

}  // namespace quillmere::base::process
