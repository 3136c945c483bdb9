#pragma once
// The elevation of the tests and benchmarks: the built elevated child copied into a folder of
// programs of their own and started at once, without a prompt, on a test Node's socket. Test
// code only; the Configurator's own elevation asks the system.

#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/base/child_process.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/configurator_kit/elevated_child.hpp"
#include "quillmere/configurator_kit/registration_system.hpp"

extern char** environ;

namespace quillmere::configurator_kit::testing {

class ChildRun final : public ElevatedProcess {
 public:
  explicit ChildRun(base::process::ChildProcess c) : child_(std::move(c)) {}
  std::optional<std::expected<std::int32_t, LaunchFailure>> wait(
      std::chrono::milliseconds limit) override {
    const auto code = child_.wait(limit);
    if (!code) return std::nullopt;
    return std::expected<std::int32_t, LaunchFailure>(*code);
  }
  void release() override {}

 private:
  base::process::ChildProcess child_;
};

struct ChildSystem final : ElevationSystem {
  base::testing::TempFolder root;
  std::filesystem::path program =
      root.path() / "Quillmere" / std::string(InstallLayout::program_files()[0]);
  std::string socket;
  int starts = 0;

  // `child`: the built elevated child; `s`: the Node's socket it talks to.
  ChildSystem(const std::filesystem::path& child, std::string s) : socket(std::move(s)) {
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file(child, program);
  }
  std::optional<std::filesystem::path> program_files_folder() const override { return root.path(); }
  std::optional<std::filesystem::path> running_program() const override { return program; }
  [[nodiscard]] std::expected<std::unique_ptr<ElevatedProcess>, LaunchFailure> start_elevated(
      const std::filesystem::path& p, std::string_view line) override {
    ++starts;
    std::vector<std::string> arguments;
    std::string word;
    for (const char c : line) {
      if (c == ' ') {
        if (!word.empty()) arguments.push_back(std::exchange(word, {}));
      } else {
        word += c;
      }
    }
    if (!word.empty()) arguments.push_back(word);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("QUILLMERE_IPC=")) environment.emplace_back(*e);
    environment.push_back("QUILLMERE_IPC=" + socket);
    auto child = base::process::ChildProcess::start(p, arguments, environment);
    if (!child) return std::unexpected(LaunchFailure{1, child.error()});
    return std::make_unique<ChildRun>(std::move(*child));
  }
};

}  // namespace quillmere::configurator_kit::testing
