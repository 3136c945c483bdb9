// The engine's windows as real Win32 windows (run under Wine on the build machine).
#include "quillmere/renderer/window_system.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "quillmere/base/log.hpp"
#include "quillmere/base/testing/wine.hpp"

namespace quillmere::renderer {
namespace {

HWND hwnd_of(const WindowSystem& windows, WindowId id) {
  return reinterpret_cast<HWND>(windows.native_handle(id).value_or(0));
}

Composer failing_composition() {
  return [](std::uintptr_t) -> std::expected<std::shared_ptr<void>, EngineFailure> {
    return std::unexpected(EngineFailure{0x80004001, "DCompositionCreateDevice2: Not implemented"});
  };
}

std::size_t composition_warnings(const base::log::TestSink& sink) {
  return sink.find(base::log::Level::Warn, "quillmere_renderer::windows", texts::no_composition)
      .size();
}

TEST(Win32WindowSystem, IncomingPortalWindowsAreTopmostClickThroughAndNeverActivated) {
  auto windows = create_system_window_system(failing_composition());
  auto id = windows->create_window(WindowKind::IncomingPortal, "Quillmere incoming portal", 255);
  ASSERT_TRUE(id) << id.error().text;
  HWND hwnd = hwnd_of(*windows, *id);
  ASSERT_TRUE(::IsWindow(hwnd));
  const auto styles = static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
  const std::initializer_list<DWORD> wanted = {WS_EX_NOACTIVATE, WS_EX_LAYERED, WS_EX_TOOLWINDOW,
                                               WS_EX_TRANSPARENT, WS_EX_TOPMOST};
  for (DWORD style : wanted) {
    EXPECT_EQ(styles & style, style) << std::hex << style;
  }
  EXPECT_EQ(static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_STYLE)) & WS_POPUP, WS_POPUP);
  EXPECT_FALSE(::IsWindowVisible(hwnd));
  EXPECT_EQ(::GetPropW(hwnd, L"NonRudeHWND"), reinterpret_cast<HANDLE>(1));
  BYTE alpha = 0;
  DWORD flags = 0;
  if (::GetLayeredWindowAttributes(hwnd, nullptr, &alpha, &flags)) {
    EXPECT_EQ(alpha, 255);
    EXPECT_EQ(flags & LWA_ALPHA, static_cast<DWORD>(LWA_ALPHA));
  }

  ASSERT_TRUE(windows->place(*id, {10, 20, 300, 200, true}));
  EXPECT_TRUE(::IsWindowVisible(hwnd));
  RECT rect{};
  ASSERT_TRUE(::GetWindowRect(hwnd, &rect));
  EXPECT_EQ(rect.left, 10);
  EXPECT_EQ(rect.top, 20);
  EXPECT_EQ(rect.right - rect.left, 300);
  EXPECT_EQ(rect.bottom - rect.top, 200);
  EXPECT_NE(::GetForegroundWindow(), hwnd);
  // Kept in place when only raised.
  ASSERT_TRUE(windows->place(*id, {0, 0, 1, 1, false}));
  ASSERT_TRUE(::GetWindowRect(hwnd, &rect));
  EXPECT_EQ(rect.left, 10);
  ASSERT_TRUE(windows->move(*id, 40, 50, 1, 1));
  EXPECT_GE(windows->window_dpi(*id), 96u);
  windows->hide(*id);
  EXPECT_FALSE(::IsWindowVisible(hwnd));
  windows->destroy_window(*id);
  EXPECT_FALSE(::IsWindow(hwnd));
  EXPECT_FALSE(windows->place(*id, {0, 0, 1, 1, true}));
}

// A system without DirectComposition (Wine) still gets its windows; the missing composition is
// said once per window system, not once per window.
TEST(Win32WindowSystem, WindowsWithoutCompositionAreMadeAndTheLackIsLoggedOnce) {
  base::log::TestSink sink;
  auto windows = create_system_window_system(failing_composition());
  auto first = windows->create_window(WindowKind::IncomingPortal, "Quillmere incoming portal", 255);
  auto second =
      windows->create_window(WindowKind::IncomingPortal, "Quillmere incoming portal", 255);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(windows->composed(*first));
  EXPECT_FALSE(windows->composed(*second));
  EXPECT_EQ(composition_warnings(sink), 1u);
  const auto warning =
      sink.find(base::log::Level::Warn, "quillmere_renderer::windows", texts::no_composition);
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_EQ(warning[0].field("error"), "DCompositionCreateDevice2: Not implemented (0x80004001)");

  // What the composer hands back lives as long as the window.
  auto kept = std::make_shared<int>(7);
  std::weak_ptr<int> watch = kept;
  auto composed = create_system_window_system(
      [kept = std::move(kept)](
          std::uintptr_t window) mutable -> std::expected<std::shared_ptr<void>, EngineFailure> {
        EXPECT_TRUE(::IsWindow(reinterpret_cast<HWND>(window)));
        return std::shared_ptr<void>(std::move(kept));
      });
  auto id = composed->create_window(WindowKind::IncomingPortal, "Quillmere incoming portal", 255);
  ASSERT_TRUE(id);
  EXPECT_TRUE(composed->composed(*id));
  EXPECT_FALSE(watch.expired());
  composed->destroy_window(*id);
  EXPECT_TRUE(watch.expired());
}

// The system's own composition: where the system has it the window is composed; under Wine the
// calls fail, the window stays and the failure is logged.
TEST(Win32WindowSystem, DirectCompositionOrItsLoggedAbsence) {
  base::log::TestSink sink;
  auto windows = create_system_window_system();
  auto id = windows->create_window(WindowKind::IncomingPortal, "Quillmere incoming portal", 255);
  ASSERT_TRUE(id) << id.error().text;
  EXPECT_TRUE(::IsWindow(hwnd_of(*windows, *id)));
  if (windows->composed(*id)) {
    EXPECT_EQ(composition_warnings(sink), 0u);
  } else {
    EXPECT_TRUE(base::testing::under_wine()) << "DirectComposition failed outside Wine";
    EXPECT_EQ(composition_warnings(sink), 1u);
  }
}

// A window without composition shows an image at its place and size, blended per pixel; a window
// with composition shows none.
TEST(Win32WindowSystem, AWindowWithoutCompositionShowsItsImage) {
  auto windows = create_system_window_system(failing_composition());
  auto id = windows->create_window(WindowKind::IncomingPortal, "Quillmere incoming portal", 255);
  ASSERT_TRUE(id) << id.error().text;
  ASSERT_TRUE(windows->shows_images(*id));
  HWND hwnd = hwnd_of(*windows, *id);
  ASSERT_TRUE(windows->place(*id, {30, 40, 64, 32, true}));
  Image image{64, 32, std::vector<std::uint8_t>(64 * 32 * 4, 0)};
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    image.rgba[i] = 128;  // premultiplied red at half coverage
    image.rgba[i + 3] = 128;
  }
  for (int frame = 0; frame < 2; ++frame) {
    auto shown = windows->show_image(*id, 30, 40, image);
    ASSERT_TRUE(shown) << shown.error().text;
  }
  RECT rect{};
  ASSERT_TRUE(::GetWindowRect(hwnd, &rect));
  EXPECT_EQ(rect.left, 30);
  EXPECT_EQ(rect.top, 40);
  EXPECT_EQ(rect.right - rect.left, 64);
  EXPECT_EQ(rect.bottom - rect.top, 32);
  EXPECT_TRUE(::IsWindowVisible(hwnd));
  const auto styles = static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
  EXPECT_EQ(styles & WS_EX_TRANSPARENT, static_cast<DWORD>(WS_EX_TRANSPARENT));
  EXPECT_FALSE(windows->show_image(*id, 0, 0, Image{2, 2, {}}));

  auto strip = windows->create_window(WindowKind::CrossingStrip, "Quillmere crossing preview", 217);
  ASSERT_TRUE(strip);
  EXPECT_FALSE(windows->shows_images(*strip));
  auto composed = create_system_window_system(
      [](std::uintptr_t) -> std::expected<std::shared_ptr<void>, EngineFailure> {
        return std::make_shared<int>(0);
      });
  auto other =
      composed->create_window(WindowKind::IncomingPortal, "Quillmere incoming portal", 255);
  ASSERT_TRUE(other);
  EXPECT_FALSE(composed->shows_images(*other));
}

TEST(Win32WindowSystem, CrossingStripsArePlainGreenLayeredWindows) {
  auto windows = create_system_window_system(failing_composition());
  auto id = windows->create_window(WindowKind::CrossingStrip, "Quillmere crossing preview", 217);
  ASSERT_TRUE(id) << id.error().text;
  HWND hwnd = hwnd_of(*windows, *id);
  EXPECT_FALSE(windows->composed(*id));
  const auto styles = static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
  EXPECT_EQ(styles & WS_EX_NOREDIRECTIONBITMAP, 0u);
  EXPECT_EQ(styles & WS_EX_TRANSPARENT, static_cast<DWORD>(WS_EX_TRANSPARENT));
  wchar_t name[64] = {};
  ASSERT_GT(::GetClassNameW(hwnd, name, 64), 0);
  EXPECT_EQ(std::wstring(name), L"Quillmere.CrossingStrip");
  LOGBRUSH brush{};
  ASSERT_TRUE(::GetObjectW(reinterpret_cast<HBRUSH>(::GetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND)),
                           sizeof brush, &brush));
  EXPECT_EQ(brush.lbColor, RGB(52, 199, 89));
  BYTE alpha = 0;
  if (::GetLayeredWindowAttributes(hwnd, nullptr, &alpha, nullptr)) {
    EXPECT_EQ(alpha, 217);
  }
  EXPECT_FALSE(windows->monitors().empty());
  EXPECT_TRUE(windows->primary_monitor());
}

}  // namespace
}  // namespace quillmere::renderer
