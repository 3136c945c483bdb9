#pragma once
// The windows and monitors the engine works with. The Windows build makes real windows (layered,
// topmost, click-through popups that never take activation, each incoming Portal window with its
// own composition); elsewhere there is no composition window system, so windows are simulated:
// each records its rectangle, visibility, place in the z-order and alpha, and the monitors with
// their DPI are given. Calls can be told to fail. `create_system_window_system` is the one choice.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/renderer/device.hpp"

namespace quillmere::renderer {

// A rectangle of the virtual screen in physical pixels.
struct ScreenRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const ScreenRect&) const = default;
};

using WindowId = std::uint64_t;

enum class WindowKind : std::uint8_t { IncomingPortal, CrossingStrip };

// Placing a window at the top of the topmost band (SetWindowPos with HWND_TOPMOST and
// SWP_SHOWWINDOW); `move_and_size` false keeps its rectangle (SWP_NOMOVE | SWP_NOSIZE).
struct Placement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool move_and_size = true;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // The monitors' rectangles in enumeration order.
  virtual std::vector<ScreenRect> monitors() = 0;
  [[nodiscard]] virtual std::expected<ScreenRect, EngineFailure> primary_monitor() = 0;
  // The effective DPI of the monitor nearest the point; none when it cannot be read.
  virtual std::optional<std::uint32_t> monitor_dpi(std::int32_t x, std::int32_t y) = 0;

  // A hidden, click-through, topmost layered window at (0, 0) of 1 x 1 with this alpha.
  [[nodiscard]] virtual std::expected<WindowId, EngineFailure> create_window(
      WindowKind kind, std::string_view title, std::uint8_t alpha) = 0;
  virtual void destroy_window(WindowId window) = 0;
  // Shows and raises the window.
  [[nodiscard]] virtual std::expected<void, EngineFailure> place(WindowId window,
                                                                 const Placement& p) = 0;
  // Moves the window without showing or raising it (to probe its DPI).
  [[nodiscard]] virtual std::expected<void, EngineFailure> move(WindowId window, std::int32_t x,
                                                                std::int32_t y, std::int32_t width,
                                                                std::int32_t height) = 0;
  virtual void hide(WindowId window) = 0;
  virtual std::uint32_t window_dpi(WindowId window) = 0;
  // True when the thread was told to quit (WM_QUIT); taken once.
  virtual bool take_quit() = 0;
  // The system's handle of the window (an HWND), where windows are real.
  virtual std::optional<std::uintptr_t> native_handle(WindowId) const { return std::nullopt; }
  // Whether an incoming Portal window got its composition.
  virtual bool composed(WindowId) const { return false; }
  // Makes `content` (the device's swap chain for composition, as the system's IUnknown) what the
  // window's composition shows, and commits it. Windows without composition refuse.
  [[nodiscard]] virtual std::expected<void, EngineFailure> set_content(WindowId,
                                                                       void* /*content*/) {
    return std::unexpected(EngineFailure{0x80004001, "the window has no composition"});
  }
  // Commits the window's composition after its content was presented; nothing without one.
  [[nodiscard]] virtual std::expected<void, EngineFailure> commit(WindowId) { return {}; }
  // Whether the window shows what `show_image` gives it: an incoming Portal window of a system
  // without composition, whose frames then reach the screen as images.
  virtual bool shows_images(WindowId) const { return false; }
  // Makes the image (premultiplied, rows from the top) the window's content at (x, y) of the
  // virtual screen, at its own size: UpdateLayeredWindow from a BGRA bitmap.
  [[nodiscard]] virtual std::expected<void, EngineFailure> show_image(WindowId, std::int32_t /*x*/,
                                                                      std::int32_t /*y*/,
                                                                      const Image& /*image*/) {
    return std::unexpected(EngineFailure{0x80004001, "the window shows no images"});
  }
};

namespace texts {
// Logged once per window system, at warning level with the failure in `error`.
inline constexpr std::string_view no_composition =
    "DirectComposition is unavailable: the Portal windows show each frame read back from the "
    "device";
// Logged once per engine, at warning level with the failure in `error`, when a composed window's
// swap chain cannot be made or shown; the window is then drawn off the screen.
inline constexpr std::string_view no_swap_chain =
    "a Portal window's swap chain cannot be shown: it is drawn off the screen";
// Logged once per engine, at warning level with the failure in `error`, when a frame read back
// for a window without composition cannot be shown; the engine goes on drawing.
inline constexpr std::string_view frame_not_shown = "a Portal frame cannot be shown";
}  // namespace texts

// Gives a new incoming Portal window (its native handle) its composition and hands back what
// keeps it alive, released after the window is destroyed; a failure leaves the window without.
using Composer =
    std::function<std::expected<std::shared_ptr<void>, EngineFailure>(std::uintptr_t window)>;
// The composition of the Windows build: a DirectComposition device, a topmost target on the
// window and a root visual, whose content the device's swap chain becomes (`set_content`) when
// the window system made it itself. Windows only.
Composer directcomposition();
// This build's window system: real Win32 windows (composed by `composer`, DirectComposition when
// none is given) on Windows, owned by the calling thread; the simulated one elsewhere.
std::unique_ptr<WindowSystem> create_system_window_system(Composer composer = {});

// The simulated window system: monitors are given, windows recorded.
class SimulatedWindowSystem final : public WindowSystem {
 public:
  struct Monitor {
    ScreenRect rect;
    std::uint32_t dpi = 96;
  };
  struct WindowRecord {
    WindowKind kind = WindowKind::IncomingPortal;
    std::string title;
    std::uint8_t alpha = 255;
    ScreenRect rect;  // left, top, right, bottom
    bool visible = false;
    bool destroyed = false;
  };

  // One 1920 x 1080 monitor at 96 DPI when none are given.
  explicit SimulatedWindowSystem(std::vector<Monitor> monitors = {});

  std::vector<ScreenRect> monitors() override;
  [[nodiscard]] std::expected<ScreenRect, EngineFailure> primary_monitor() override;
  std::optional<std::uint32_t> monitor_dpi(std::int32_t x, std::int32_t y) override;
  [[nodiscard]] std::expected<WindowId, EngineFailure> create_window(WindowKind kind,
                                                                     std::string_view title,
                                                                     std::uint8_t alpha) override;
  void destroy_window(WindowId window) override;
  [[nodiscard]] std::expected<void, EngineFailure> place(WindowId window,
                                                         const Placement& p) override;
  [[nodiscard]] std::expected<void, EngineFailure> move(WindowId window, std::int32_t x,
                                                        std::int32_t y, std::int32_t width,
                                                        std::int32_t height) override;
  void hide(WindowId window) override;
  std::uint32_t window_dpi(WindowId window) override;
  bool take_quit() override;
  bool shows_images(WindowId window) const override;
  [[nodiscard]] std::expected<void, EngineFailure> show_image(WindowId window, std::int32_t x,
                                                              std::int32_t y,
                                                              const Image& image) override;

  // ---- for tests (any thread)
  // Incoming Portal windows show images from now on, as windows without composition do; with a
  // failure, show_image refuses with it.
  void set_shows_images(bool shows, std::optional<EngineFailure> failure = std::nullopt);
  // The images a window was shown: their places and sizes, in order.
  std::vector<ScreenRect> images(WindowId window) const;
  void set_monitors(std::vector<Monitor> monitors);
  void post_quit();
  // The next window creation fails with this code.
  void fail_next_create(std::uint32_t code);
  std::optional<WindowRecord> window(WindowId id) const;
  // Live windows of a kind, in creation order.
  std::vector<WindowId> windows(WindowKind kind) const;
  // Visible windows, bottom to top.
  std::vector<WindowId> z_order() const;
  // Calls of place() and move() that changed a rectangle.
  std::size_t moves() const;
  std::size_t placements() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Monitor> monitors_;
  std::map<WindowId, WindowRecord> windows_;
  std::vector<WindowId> z_;  // bottom to top
  WindowId next_ = 1;
  std::optional<std::uint32_t> fail_create_;
  bool quit_ = false;
  std::size_t moves_ = 0;
  std::size_t placements_ = 0;
  bool shows_images_ = false;
  std::optional<EngineFailure> image_failure_;
  std::map<WindowId, std::vector<ScreenRect>> images_;
};

}  // namespace quillmere::renderer
