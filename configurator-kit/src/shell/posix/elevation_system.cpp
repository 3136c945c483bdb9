// Elevated starts on Linux: pkexec, the polkit tool that asks for an administrator's approval
// and runs the program as root; its exit code 126 says the user dismissed the prompt. There is no
// service manager the service registers with, so the probe reads nothing.

#include <chrono>
#include <thread>

#include "quillmere/base/child_process.hpp"
#include "quillmere/configurator_kit/elevated_child.hpp"
#include "quillmere/configurator_kit/node_registration.hpp"
#include "quillmere/configurator_kit/registration_system.hpp"

namespace quillmere::configurator_kit {

namespace {

constexpr std::string_view pkexec = "/usr/bin/pkexec";
constexpr int pkexec_dismissed = 126;

class ChildElevatedProcess final : public ElevatedProcess {
 public:
  explicit ChildElevatedProcess(base::process::ChildProcess child) : child_(std::move(child)) {}
  ~ChildElevatedProcess() override { release(); }

  std::optional<std::expected<std::int32_t, LaunchFailure>> wait(
      std::chrono::milliseconds limit) override {
    if (!child_) return std::nullopt;
    const auto code = child_->wait(limit);
    if (!code) return std::nullopt;
    child_.reset();
    if (*code == pkexec_dismissed)
      return std::expected<std::int32_t, LaunchFailure>(
          std::unexpected(LaunchFailure{approval_declined, std::nullopt}));
    return std::expected<std::int32_t, LaunchFailure>(*code);
  }

  void release() override {
    if (!child_) return;
    // The child's handle ends a child still running; a released one is left to end by itself.
    std::thread([child = std::move(*child_)]() mutable {
      while (!child.wait(std::chrono::hours(1))) {
      }
    }).detach();
    child_.reset();
  }

 private:
  std::optional<base::process::ChildProcess> child_;
};

class PkexecSystem final : public ElevationSystem {
 public:
  std::expected<std::unique_ptr<ElevatedProcess>, LaunchFailure> start_elevated(
      const std::filesystem::path& program, std::string_view argument_line) override {
    if (!InstallLayout::is_real_file(std::filesystem::path(pkexec)))
      return std::unexpected(LaunchFailure{2, "pkexec is not installed"});
    std::vector<std::string> arguments{program.string()};
    for (const auto& word : split_words(argument_line)) arguments.push_back(word);
    auto child = base::process::ChildProcess::start(std::filesystem::path(pkexec), arguments);
    if (!child) return std::unexpected(LaunchFailure{1, child.error()});
    return std::make_unique<ChildElevatedProcess>(std::move(*child));
  }

  // The argument lines of the sub-commands are words separated by blanks, without quoting.
  static std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < line.size()) {
      while (at < line.size() && line[at] == ' ') ++at;
      const std::size_t start = at;
      while (at < line.size() && line[at] != ' ') ++at;
      if (at > start) words.emplace_back(line.substr(start, at - start));
    }
    return words;
  }
};

}  // namespace

std::unique_ptr<ElevationSystem> ElevationSystem::platform() {
  return std::make_unique<PkexecSystem>();
}

}  // namespace quillmere::configurator_kit
