// A window that takes the foreground of its desktop and writes every key it receives to standard
// output, one line each: "key down vk=65 scan=30" or "key up ...". The end-to-end script puts it in
// front on a Windows Node's desktop to see the keys the Node inserted arrive there (Wine hands
// inserted keys to the programs of its desktop, not to the X server).
#include <windows.h>

#include <cstdio>

namespace {

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP: {
      const bool down = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
      std::printf("key %s vk=%u scan=%u\n", down ? "down" : "up", static_cast<unsigned>(w),
                  static_cast<unsigned>((l >> 16) & 0xFF));
      std::fflush(stdout);
      return 0;
    }
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(window, message, w, l);
  }
}

}  // namespace

int main() {
  WNDCLASSW c{};
  c.lpfnWndProc = window_procedure;
  c.hInstance = ::GetModuleHandleW(nullptr);
  c.lpszClassName = L"QuillmereKeyRecorder";
  if (!::RegisterClassW(&c)) return 1;
  HWND window = ::CreateWindowExW(0, c.lpszClassName, L"Quillmere key recorder",
                                  WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400, 300, nullptr,
                                  nullptr, c.hInstance, nullptr);
  if (window == nullptr) return 1;
  ::SetForegroundWindow(window);
  ::SetFocus(window);
  std::printf("key recorder ready\n");
  std::fflush(stdout);
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return 0;
}
