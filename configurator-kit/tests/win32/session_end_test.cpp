// The end of the Windows session for a real window: the wrapped procedure's answers, the end
// action, the watch's two failures, and the restart registration.
// clang-format off
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <stdexcept>

#include "quillmere/configurator_kit/single_instance.hpp"

namespace quillmere::configurator_kit {
namespace {

// The window's own procedure: 0 to the session's query (it would refuse the end), 7 to its end,
// 42 to a message of its own.
LRESULT CALLBACK own_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return 0;
    case WM_ENDSESSION:
      return 7;
    case WM_APP:
      return 42;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

HWND make_window() {
  WNDCLASSW type{};
  type.lpfnWndProc = own_procedure;
  type.hInstance = ::GetModuleHandleW(nullptr);
  type.lpszClassName = L"QuillmereSessionEndTest";
  ::RegisterClassW(&type);
  return ::CreateWindowExW(0, type.lpszClassName, L"", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                           nullptr, type.hInstance, nullptr);
}

// One case for the whole process: a window once watched stays watched.
TEST(SessionEnd, TheWatchedWindowAgreesToTheEndAndRunsTheEndActionOnce) {
  int ended = 0;
  const auto failed = SessionEnd::watch(nullptr, [&] { ++ended; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The window procedure could not be replaced (error 1400).");

  const HWND window = make_window();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(SessionEnd::watch(window, [&] {
    ++ended;
    throw std::runtime_error("swallowed");
  }));
  EXPECT_EQ(::SendMessageW(window, WM_APP, 0, 0), 42);
  EXPECT_EQ(::SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), 1);
  EXPECT_EQ(::SendMessageW(window, WM_ENDSESSION, FALSE, 0), 7);  // the end was cancelled
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(::SendMessageW(window, WM_ENDSESSION, TRUE, 0), 0);
  EXPECT_EQ(ended, 1);

  const HWND other = make_window();
  const auto second = SessionEnd::watch(other, [] {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "SessionEnd already watches a window.");
  EXPECT_EQ(::SendMessageW(other, WM_QUERYENDSESSION, 0, 0), 0);  // left as it was
  ::DestroyWindow(other);
  ::DestroyWindow(window);
}

TEST(SessionEnd, TheRestartIsRegisteredWithoutACommandLine) {
  EXPECT_EQ(SessionEnd::register_application_restart(std::nullopt, SessionEnd::restart_flags),
            S_OK);
  WCHAR command[RESTART_MAX_CMD_LINE];
  DWORD size = RESTART_MAX_CMD_LINE, flags = 0;
  const HRESULT read =
      ::GetApplicationRestartSettings(::GetCurrentProcess(), command, &size, &flags);
  if (read == E_NOTIMPL) GTEST_SKIP() << "the system keeps no restart settings to read back";
  ASSERT_EQ(read, S_OK);
  EXPECT_EQ(flags, 11u);
}

}  // namespace
}  // namespace quillmere::configurator_kit
