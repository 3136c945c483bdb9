// The console session as the Windows build's renderer supervisor reads it.

#include "quillmere/platform/windows/desktop.hpp"

namespace quillmere::platform::windows {
namespace {

// The console session as the renderer supervisor reads it. The session's extended information
// (WTSSessionInfoEx, which the compiler's headers lack) is not read yet: without it the
// supervisor starts no renderer.
class ConsoleSession final : public SessionSource {
 public:
  explicit ConsoleSession(std::shared_ptr<InputSystem> input) : input_(std::move(input)) {}
  std::optional<std::string> input_desktop() override { return input_desktop_state(*input_); }
  std::optional<SessionInfo> session_info() override { return std::nullopt; }

 private:
  std::shared_ptr<InputSystem> input_;
};

}  // namespace

std::shared_ptr<SessionSource> make_console_session(std::shared_ptr<InputSystem> input) {
  return std::make_shared<ConsoleSession>(std::move(input));
}

}  // namespace quillmere::platform::windows
