#include "quillmere/base/child_process.hpp"

#include "child_process_system.hpp"

namespace quillmere::base::process {

ChildProcess::ChildProcess(std::unique_ptr<System> system) : system_(std::move(system)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

ChildProcess::~ChildProcess() {
  if (!system_) return;
  system_->close_input();
  system_->close_output();
  if (!system_->wait(std::chrono::seconds(1))) system_->kill();
}

std::expected<ChildProcess, std::string> ChildProcess::start(
    const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const std::optional<std::vector<std::string>>& environment) {
  auto system = System::start(program, arguments, environment);
  if (!system) return std::unexpected(std::move(system.error()));
  return ChildProcess(std::move(*system));
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto more = system_->read(left);
    if (!more) return std::nullopt;  // the output ended
    buffer_ += *more;
  }
}

bool ChildProcess::write(std::string_view bytes) { return system_->write(bytes); }
void ChildProcess::close_input() { system_->close_input(); }
std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  return system_->wait(limit);
}
bool ChildProcess::kill() { return system_->kill(); }

}  // namespace quillmere::base::process
