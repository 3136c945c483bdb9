// The Win32 clipboard calls behind the clipboard formats.

#include "quillmere/platform/windows/clipboard_api.hpp"

#include <windows.h>

#include <thread>

namespace quillmere::platform::windows {
namespace {

template <class T>
T handle_of(std::uintptr_t h) {
  return reinterpret_cast<T>(h);
}

class Win32ClipboardApi final : public ClipboardApi {
 public:
  std::uint32_t register_format(std::u16string_view name) override {
    const std::wstring wide(name.begin(), name.end());
    return ::RegisterClipboardFormatW(wide.c_str());
  }
  std::uint32_t sequence_number() override { return ::GetClipboardSequenceNumber(); }
  WindowHandle create_message_window() override {
    return reinterpret_cast<WindowHandle>(::CreateWindowExW(
        0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr));
  }
  bool destroy_window(WindowHandle window) override {
    return ::DestroyWindow(handle_of<HWND>(window)) != 0;
  }
  bool open(WindowHandle owner) override { return ::OpenClipboard(handle_of<HWND>(owner)) != 0; }
  bool close() override { return ::CloseClipboard() != 0; }
  bool empty() override { return ::EmptyClipboard() != 0; }
  bool is_format_available(std::uint32_t format) override {
    return ::IsClipboardFormatAvailable(format) != 0;
  }
  MemoryHandle get_data(std::uint32_t format) override {
    return reinterpret_cast<MemoryHandle>(::GetClipboardData(format));
  }
  bool set_data(std::uint32_t format, MemoryHandle block) override {
    return ::SetClipboardData(format, handle_of<HANDLE>(block)) != nullptr;
  }
  MemoryHandle global_alloc(std::size_t size) override {
    return reinterpret_cast<MemoryHandle>(::GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size));
  }
  std::optional<std::span<std::uint8_t>> global_lock(MemoryHandle block) override {
    void* memory = ::GlobalLock(handle_of<HGLOBAL>(block));
    if (memory == nullptr) return std::nullopt;
    return std::span<std::uint8_t>(static_cast<std::uint8_t*>(memory),
                                   ::GlobalSize(handle_of<HGLOBAL>(block)));
  }
  void global_unlock(MemoryHandle block) override { ::GlobalUnlock(handle_of<HGLOBAL>(block)); }
  void global_free(MemoryHandle block) override { ::GlobalFree(handle_of<HGLOBAL>(block)); }
  bool impersonate_anonymous_token() override {
    return ::ImpersonateAnonymousToken(::GetCurrentThread()) != 0;
  }
  void revert_to_self() override { ::RevertToSelf(); }
  std::uint32_t last_error() override { return ::GetLastError(); }
  SystemMessage system_message(std::uint32_t code) override {
    wchar_t buffer[512];
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, buffer, 512, nullptr);
    if (n == 0) {
      const DWORD why = ::GetLastError();
      return {why == ERROR_MR_MID_NOT_FOUND ? SystemMessage::Kind::NotFound
                                            : SystemMessage::Kind::Failed,
              {}};
    }
    return {SystemMessage::Kind::Text, std::u16string(buffer, buffer + n)};
  }
  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::unique_ptr<ClipboardApi> make_clipboard_api() { return std::make_unique<Win32ClipboardApi>(); }

}  // namespace quillmere::platform::windows
