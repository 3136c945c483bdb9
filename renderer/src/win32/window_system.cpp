// The engine's windows as real Win32 windows: click-through, topmost, layered popups that never
// take activation, one pair per display for the incoming Portals and one per crossing strip, all
// owned by the thread that made the window system (the engine thread).
// clang-format off
#include "quillmere/base/win32/system.hpp"  // windows.h before the headers that need it
#include <dcomp.h>
#include <shellscalingapi.h>
// clang-format on

#include "quillmere/renderer/window_system.hpp"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "quillmere/base/log.hpp"

namespace quillmere::renderer {
namespace {

constexpr std::string_view log_target = "quillmere_renderer::windows";
constexpr wchar_t incoming_class[] = L"Quillmere.IncomingPortal";
constexpr wchar_t strip_class[] = L"Quillmere.CrossingStrip";
constexpr COLORREF strip_colour = RGB(52, 199, 89);
constexpr DWORD incoming_styles = WS_EX_NOACTIVATE | WS_EX_NOREDIRECTIONBITMAP | WS_EX_LAYERED |
                                  WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT | WS_EX_TOPMOST;
constexpr DWORD strip_styles =
    WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT | WS_EX_TOPMOST;

EngineFailure last_failure(std::string_view call) {
  const DWORD code = ::GetLastError();
  const HRESULT hr = HRESULT_FROM_WIN32(code == 0 ? ERROR_GEN_FAILURE : code);
  return {static_cast<std::uint32_t>(hr),
          fmt::format("{}: {}", call, base::win32::error_text(code))};
}

EngineFailure hresult_failure(std::string_view call, HRESULT hr) {
  return {static_cast<std::uint32_t>(hr),
          fmt::format("{}: {}", call, base::win32::error_text(static_cast<DWORD>(hr)))};
}

// Each class is registered once per process; the outcome, good or bad, is kept.
std::expected<void, EngineFailure> register_class(WindowKind kind) {
  static std::once_flag incoming_once, strip_once;
  static std::expected<void, EngineFailure> incoming_outcome, strip_outcome;
  const bool strip = kind == WindowKind::CrossingStrip;
  std::call_once(strip ? strip_once : incoming_once, [&] {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = ::DefWindowProcW;
    c.hInstance = ::GetModuleHandleW(nullptr);
    c.lpszClassName = strip ? strip_class : incoming_class;
    if (strip) c.hbrBackground = ::CreateSolidBrush(strip_colour);
    auto& outcome = strip ? strip_outcome : incoming_outcome;
    if (c.hInstance == nullptr)
      outcome = std::unexpected(last_failure("GetModuleHandleW"));
    else if (::RegisterClassExW(&c) == 0)
      outcome = std::unexpected(last_failure("RegisterClassExW"));
  });
  return strip ? strip_outcome : incoming_outcome;
}

BOOL CALLBACK collect_monitor(HMONITOR, HDC, LPRECT rect, LPARAM list) {
  reinterpret_cast<std::vector<ScreenRect>*>(list)->push_back(
      {rect->left, rect->top, rect->right, rect->bottom});
  return TRUE;
}

// The composition of an incoming Portal window: its own composition device, a target on the
// window in the topmost layer and one visual as its root.
struct Composition {
  IDCompositionDevice* device = nullptr;
  IDCompositionTarget* target = nullptr;
  IDCompositionVisual* visual = nullptr;  // the root, which shows the swap chain
  ~Composition() {
    if (visual) visual->Release();
    if (target) target->Release();
    if (device) device->Release();
  }
};

std::expected<std::shared_ptr<Composition>, EngineFailure> compose_with_dcomp(HWND window) {
  auto c = std::make_shared<Composition>();
  HRESULT hr = ::DCompositionCreateDevice2(nullptr, __uuidof(IDCompositionDevice),
                                           reinterpret_cast<void**>(&c->device));
  if (FAILED(hr) || c->device == nullptr)
    return std::unexpected(
        hresult_failure("DCompositionCreateDevice2", FAILED(hr) ? hr : E_POINTER));
  hr = c->device->CreateTargetForHwnd(window, TRUE, &c->target);
  if (FAILED(hr) || c->target == nullptr)
    return std::unexpected(hresult_failure("CreateTargetForHwnd", FAILED(hr) ? hr : E_POINTER));
  hr = c->device->CreateVisual(&c->visual);
  if (FAILED(hr) || c->visual == nullptr)
    return std::unexpected(hresult_failure("CreateVisual", FAILED(hr) ? hr : E_POINTER));
  hr = c->target->SetRoot(c->visual);
  if (FAILED(hr)) return std::unexpected(hresult_failure("SetRoot", hr));
  hr = c->device->Commit();
  if (FAILED(hr)) return std::unexpected(hresult_failure("Commit", hr));
  return c;
}

// The bitmap a window without composition shows: a top-down 32-bit DIB section selected into a
// memory device context, kept while its size stays.
struct LayeredBitmap {
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ previous = nullptr;
  std::uint8_t* bits = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  LayeredBitmap() = default;
  LayeredBitmap(const LayeredBitmap&) = delete;
  LayeredBitmap& operator=(const LayeredBitmap&) = delete;
  ~LayeredBitmap() {
    if (dc && previous) ::SelectObject(dc, previous);
    if (bitmap) ::DeleteObject(bitmap);
    if (dc) ::DeleteDC(dc);
  }
};

std::expected<std::unique_ptr<LayeredBitmap>, EngineFailure> make_bitmap(std::uint32_t width,
                                                                         std::uint32_t height) {
  auto b = std::make_unique<LayeredBitmap>();
  b->dc = ::CreateCompatibleDC(nullptr);
  if (b->dc == nullptr) return std::unexpected(last_failure("CreateCompatibleDC"));
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = static_cast<LONG>(width);
  info.bmiHeader.biHeight = -static_cast<LONG>(height);  // rows from the top
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  b->bitmap = ::CreateDIBSection(b->dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (b->bitmap == nullptr || bits == nullptr)
    return std::unexpected(last_failure("CreateDIBSection"));
  b->previous = ::SelectObject(b->dc, b->bitmap);
  b->bits = static_cast<std::uint8_t*>(bits);
  b->width = width;
  b->height = height;
  return b;
}

class Win32WindowSystem final : public WindowSystem {
 public:
  // `own` says that the composer is this file's own, so what it hands back is a Composition.
  Win32WindowSystem(Composer composer, bool own)
      : composer_(std::move(composer)), own_composition_(own) {}
  ~Win32WindowSystem() override {
    for (auto& [id, w] : windows_) ::DestroyWindow(w.hwnd);
  }

  std::vector<ScreenRect> monitors() override {
    std::vector<ScreenRect> list;
    ::EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&list));
    return list;
  }

  std::expected<ScreenRect, EngineFailure> primary_monitor() override {
    HMONITOR monitor = ::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!::GetMonitorInfoW(monitor, &info)) return std::unexpected(last_failure("GetMonitorInfoW"));
    return ScreenRect{info.rcMonitor.left, info.rcMonitor.top, info.rcMonitor.right,
                      info.rcMonitor.bottom};
  }

  std::optional<std::uint32_t> monitor_dpi(std::int32_t x, std::int32_t y) override {
    HMONITOR monitor = ::MonitorFromPoint(POINT{x, y}, MONITOR_DEFAULTTONEAREST);
    UINT dpi_x = 96, dpi_y = 96;
    if (FAILED(::GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y))) return std::nullopt;
    return dpi_x;
  }

  std::expected<WindowId, EngineFailure> create_window(WindowKind kind, std::string_view title,
                                                       std::uint8_t alpha) override {
    if (auto registered = register_class(kind); !registered)
      return std::unexpected(registered.error());
    const bool strip = kind == WindowKind::CrossingStrip;
    const std::wstring name = base::win32::wide(title);
    HWND hwnd = ::CreateWindowExW(strip ? strip_styles : incoming_styles,
                                  strip ? strip_class : incoming_class, name.c_str(), WS_POPUP, 0,
                                  0, 1, 1, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    if (hwnd == nullptr) return std::unexpected(last_failure("CreateWindowExW"));
    const auto fail = [&](EngineFailure f) -> std::expected<WindowId, EngineFailure> {
      ::DestroyWindow(hwnd);
      return std::unexpected(std::move(f));
    };
    if (!::SetLayeredWindowAttributes(hwnd, 0, alpha, LWA_ALPHA))
      return fail(last_failure("SetLayeredWindowAttributes"));
    Window w;
    w.hwnd = hwnd;
    w.incoming = !strip;
    if (!strip) {
      if (!::SetPropW(hwnd, L"NonRudeHWND", reinterpret_cast<HANDLE>(1)))
        return fail(last_failure("SetPropW"));
      // A system without composition (Wine has none) still gets the window; what is drawn for it
      // then stays off the screen.
      auto composed = composer_(reinterpret_cast<std::uintptr_t>(hwnd));
      if (composed) {
        w.composition = std::move(*composed);
        if (own_composition_) w.dcomp = static_cast<Composition*>(w.composition.get());
      } else if (!said_no_composition_.exchange(true)) {
        base::log::warn(
            log_target, texts::no_composition,
            {base::log::field("error", fmt::format("{} (0x{:08X})", composed.error().text,
                                                   composed.error().code))});
      }
    }
    const WindowId id = next_++;
    windows_.emplace(id, std::move(w));
    return id;
  }

  void destroy_window(WindowId window) override {
    auto it = windows_.find(window);
    if (it == windows_.end()) return;
    ::DestroyWindow(it->second.hwnd);
    windows_.erase(it);
  }

  std::expected<void, EngineFailure> place(WindowId window, const Placement& p) override {
    HWND hwnd = handle(window);
    if (hwnd == nullptr) return std::unexpected(EngineFailure{0x80070578, "invalid window handle"});
    UINT flags = SWP_SHOWWINDOW | SWP_NOACTIVATE;
    if (!p.move_and_size) flags |= SWP_NOMOVE | SWP_NOSIZE;
    if (!::SetWindowPos(hwnd, HWND_TOPMOST, p.x, p.y, p.width, p.height, flags))
      return std::unexpected(last_failure("SetWindowPos"));
    return {};
  }

  std::expected<void, EngineFailure> move(WindowId window, std::int32_t x, std::int32_t y,
                                          std::int32_t width, std::int32_t height) override {
    HWND hwnd = handle(window);
    if (hwnd == nullptr) return std::unexpected(EngineFailure{0x80070578, "invalid window handle"});
    if (!::SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE))
      return std::unexpected(last_failure("SetWindowPos"));
    return {};
  }

  void hide(WindowId window) override {
    if (HWND hwnd = handle(window)) ::ShowWindow(hwnd, SW_HIDE);
  }

  std::uint32_t window_dpi(WindowId window) override {
    HWND hwnd = handle(window);
    const UINT dpi = hwnd ? ::GetDpiForWindow(hwnd) : 0;
    return dpi == 0 ? 96 : dpi;
  }

  // The engine thread owns the windows, so it also takes their messages here.
  bool take_quit() override {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) return true;
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    return false;
  }

  std::optional<std::uintptr_t> native_handle(WindowId window) const override {
    auto it = windows_.find(window);
    if (it == windows_.end()) return std::nullopt;
    return reinterpret_cast<std::uintptr_t>(it->second.hwnd);
  }
  bool composed(WindowId window) const override {
    auto it = windows_.find(window);
    return it != windows_.end() && it->second.composition != nullptr;
  }

  std::expected<void, EngineFailure> set_content(WindowId window, void* content) override {
    auto it = windows_.find(window);
    Composition* c = it == windows_.end() ? nullptr : it->second.dcomp;
    if (c == nullptr || content == nullptr)
      return std::unexpected(EngineFailure{static_cast<std::uint32_t>(E_NOTIMPL),
                                           "the window has no composition to show it"});
    HRESULT hr = c->visual->SetContent(static_cast<IUnknown*>(content));
    if (FAILED(hr)) return std::unexpected(hresult_failure("SetContent", hr));
    hr = c->device->Commit();
    if (FAILED(hr)) return std::unexpected(hresult_failure("Commit", hr));
    return {};
  }

  bool shows_images(WindowId window) const override {
    auto it = windows_.find(window);
    return it != windows_.end() && it->second.incoming && it->second.composition == nullptr;
  }

  std::expected<void, EngineFailure> show_image(WindowId window, std::int32_t x, std::int32_t y,
                                                const Image& image) override {
    auto it = windows_.find(window);
    if (it == windows_.end())
      return std::unexpected(EngineFailure{0x80070578, "invalid window handle"});
    Window& w = it->second;
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() < std::size_t{image.width} * image.height * 4)
      return std::unexpected(EngineFailure{0x80070057, "the image has no pixels"});
    if (!w.bitmap || w.bitmap->width != image.width || w.bitmap->height != image.height) {
      auto made = make_bitmap(image.width, image.height);
      if (!made) return std::unexpected(made.error());
      w.bitmap = std::move(*made);
    }
    if (!w.per_pixel) {
      // A window given its alpha by SetLayeredWindowAttributes takes no UpdateLayeredWindow until
      // its layered style is set anew.
      const LONG_PTR styles = ::GetWindowLongPtrW(w.hwnd, GWL_EXSTYLE);
      ::SetWindowLongPtrW(w.hwnd, GWL_EXSTYLE, styles & ~static_cast<LONG_PTR>(WS_EX_LAYERED));
      ::SetWindowLongPtrW(w.hwnd, GWL_EXSTYLE, styles | WS_EX_LAYERED);
      w.per_pixel = true;
    }
    // Premultiplied RGBA to the premultiplied BGRA the layered window blends.
    const std::size_t pixels = std::size_t{image.width} * image.height;
    const std::uint8_t* from = image.rgba.data();
    std::uint8_t* to = w.bitmap->bits;
    for (std::size_t i = 0; i < pixels; ++i, from += 4, to += 4) {
      to[0] = from[2];
      to[1] = from[1];
      to[2] = from[0];
      to[3] = from[3];
    }
    ::GdiFlush();
    POINT at{x, y};
    SIZE size{static_cast<LONG>(image.width), static_cast<LONG>(image.height)};
    POINT origin{0, 0};
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    if (!::UpdateLayeredWindow(w.hwnd, nullptr, &at, &size, w.bitmap->dc, &origin, 0, &blend,
                               ULW_ALPHA))
      return std::unexpected(last_failure("UpdateLayeredWindow"));
    return {};
  }

  std::expected<void, EngineFailure> commit(WindowId window) override {
    auto it = windows_.find(window);
    if (it == windows_.end() || it->second.dcomp == nullptr) return {};
    const HRESULT hr = it->second.dcomp->device->Commit();
    if (FAILED(hr)) return std::unexpected(hresult_failure("Commit", hr));
    return {};
  }

 private:
  struct Window {
    HWND hwnd = nullptr;
    std::shared_ptr<void> composition;  // released after the window is destroyed
    Composition* dcomp = nullptr;       // `composition` when this file's own composer made it
    bool incoming = false;
    bool per_pixel = false;                 // its layered style was set anew for images
    std::unique_ptr<LayeredBitmap> bitmap;  // the image it shows without composition
  };
  HWND handle(WindowId window) const {
    auto it = windows_.find(window);
    return it == windows_.end() ? nullptr : it->second.hwnd;
  }

  Composer composer_;
  bool own_composition_ = false;
  std::map<WindowId, Window> windows_;
  WindowId next_ = 1;
  std::atomic<bool> said_no_composition_{false};
};

}  // namespace

Composer directcomposition() {
  return [](std::uintptr_t window) -> std::expected<std::shared_ptr<void>, EngineFailure> {
    auto made = compose_with_dcomp(reinterpret_cast<HWND>(window));
    if (!made) return std::unexpected(made.error());
    return std::shared_ptr<void>(std::move(*made));
  };
}

std::unique_ptr<WindowSystem> create_system_window_system(Composer composer) {
  const bool own = !composer;
  if (own) composer = directcomposition();
  return std::make_unique<Win32WindowSystem>(std::move(composer), own);
}

}  // namespace quillmere::renderer
