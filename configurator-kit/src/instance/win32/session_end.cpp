// The end of the Windows session for the Configurator: its restart after an update, and the
// main window's answers to WM_QUERYENDSESSION and WM_ENDSESSION, given by a window procedure put
// in front of the window's own.

// clang-format off
#include "quillmere/base/win32/system.hpp"  // windows.h before the headers that need it
// clang-format on

#include "quillmere/configurator_kit/single_instance.hpp"

namespace quillmere::configurator_kit {

namespace {

// The one watched window of the process. Set on the window's thread and read by its window
// procedure, which runs on that thread only.
struct Watched {
  HWND window = nullptr;
  WNDPROC previous = nullptr;
  std::function<void()> end_action;
};

Watched& watched() {
  static Watched w;
  return w;
}

LRESULT CALLBACK session_end_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto& w = watched();
  const LRESULT previous = ::CallWindowProcW(w.previous, window, message, wparam, lparam);
  const auto decision = SessionEnd::decide(message, wparam, previous);
  if (decision.run_end_action && w.end_action) {
    // Windows may end the process once the message is answered; nothing may escape into it.
    try {
      w.end_action();
    } catch (...) {
    }
  }
  return decision.result;
}

}  // namespace

std::int32_t SessionEnd::register_application_restart(std::optional<std::string> command_line,
                                                      std::uint32_t flags) {
  const std::wstring text = command_line ? base::win32::wide(*command_line) : std::wstring();
  return ::RegisterApplicationRestart(command_line ? text.c_str() : nullptr, flags);
}

std::expected<void, std::string> SessionEnd::watch(void* window, std::function<void()> end_action) {
  auto& w = watched();
  if (w.window) return std::unexpected(std::string("SessionEnd already watches a window."));
  w.end_action = std::move(end_action);
  // The window's thread handles no message inside the call, so the procedure, in place from the
  // call on, finds the previous one set.
  ::SetLastError(ERROR_SUCCESS);
  const LONG_PTR previous = ::SetWindowLongPtrW(static_cast<HWND>(window), GWLP_WNDPROC,
                                                reinterpret_cast<LONG_PTR>(&session_end_procedure));
  if (previous == 0) {
    const DWORD error = ::GetLastError();
    w.end_action = nullptr;
    return std::unexpected("The window procedure could not be replaced (error " +
                           std::to_string(error) + ").");
  }
  w.previous = reinterpret_cast<WNDPROC>(previous);
  w.window = static_cast<HWND>(window);
  return {};
}

}  // namespace quillmere::configurator_kit
