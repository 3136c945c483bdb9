// Wine's own input round trip, beside which scripts/windows-motion reports the Nodes' motion: a
// low-level mouse hook that answers each move the user makes left of ECHO_BELOW_X with an inserted
// absolute move to the same row SHIFT_X pixels to the right (the cursor placed there, then
// SendInput, as the Node inserts a move under Wine), on the hook's own thread as soon as the hook
// has returned. The inserted move lands right of ECHO_BELOW_X, so the moves it
// makes and the X server's answers to them are never answered again.
//
//   motion-echo ECHO_BELOW_X SHIFT_X
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr UINT echo_message = WM_APP + 1;
DWORD hook_thread = 0;
LONG echo_below_x = 0;

LRESULT CALLBACK mouse_hook(int code, WPARAM message, LPARAM data) {
  if (code == HC_ACTION && message == WM_MOUSEMOVE) {
    const auto* move = reinterpret_cast<const MSLLHOOKSTRUCT*>(data);
    if ((move->flags & LLMHF_INJECTED) == 0 && move->pt.x < echo_below_x) {
      ::PostThreadMessageW(hook_thread, echo_message, static_cast<WPARAM>(move->pt.x),
                           static_cast<LPARAM>(move->pt.y));
    }
  }
  return ::CallNextHookEx(nullptr, code, message, data);
}

LONG normalised(LONG pixel, LONG origin, LONG size) {
  return static_cast<LONG>(((pixel - origin) * 65536LL + size - 1) / size);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: motion-echo ECHO_BELOW_X SHIFT_X\n");
    return 2;
  }
  echo_below_x = std::atol(argv[1]);
  const LONG shift = std::atol(argv[2]);
  hook_thread = ::GetCurrentThreadId();
  MSG message;
  // The thread's message queue exists before anything is posted to it.
  ::PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  HHOOK hook = ::SetWindowsHookExW(WH_MOUSE_LL, mouse_hook, ::GetModuleHandleW(nullptr), 0);
  if (hook == nullptr) {
    std::fprintf(stderr, "motion-echo: no mouse hook (%lu)\n", ::GetLastError());
    return 1;
  }
  // Wine hands the X server's input to the hooks of a desktop only once a window of its own is on
  // it: a small one, in the corner away from the moves.
  WNDCLASSW c{};
  c.lpfnWndProc = ::DefWindowProcW;
  c.hInstance = ::GetModuleHandleW(nullptr);
  c.lpszClassName = L"QuillmereMotionEcho";
  if (!::RegisterClassW(&c)) return 1;
  const int right = ::GetSystemMetrics(SM_CXSCREEN), bottom = ::GetSystemMetrics(SM_CYSCREEN);
  if (::CreateWindowExW(WS_EX_TOOLWINDOW, c.lpszClassName, L"Quillmere motion echo",
                        WS_POPUP | WS_VISIBLE, right - 40, bottom - 40, 40, 40, nullptr, nullptr,
                        c.hInstance, nullptr) == nullptr) {
    return 1;
  }
  std::printf("motion echo ready\n");
  std::fflush(stdout);
  const LONG vx = ::GetSystemMetrics(SM_XVIRTUALSCREEN);
  const LONG vy = ::GetSystemMetrics(SM_YVIRTUALSCREEN);
  const LONG vw = ::GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const LONG vh = ::GetSystemMetrics(SM_CYVIRTUALSCREEN);
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.message != echo_message) {
      ::DispatchMessageW(&message);
      continue;
    }
    // As the Node's insertion does under Wine: with a low-level hook on the desktop, Wine moves
    // the X pointer for an inserted move only when the cursor is placed first.
    const LONG x = static_cast<LONG>(message.wParam) + shift;
    const LONG y = static_cast<LONG>(message.lParam);
    ::SetPhysicalCursorPos(x, y);
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dx = normalised(x, vx, vw);
    input.mi.dy = normalised(y, vy, vh);
    input.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
    if (::SendInput(1, &input, sizeof(input)) != 1) {
      std::fprintf(stderr, "motion-echo: SendInput failed (%lu)\n", ::GetLastError());
    }
  }
  ::UnhookWindowsHookEx(hook);
  return 0;
}
