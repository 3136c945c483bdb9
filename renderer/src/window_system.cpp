#include "quillmere/renderer/window_system.hpp"

#include <algorithm>

namespace quillmere::renderer {

namespace {
bool contains(const ScreenRect& r, std::int32_t x, std::int32_t y) {
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}
std::int64_t distance2(const ScreenRect& r, std::int32_t x, std::int32_t y) {
  const std::int64_t dx = x < r.left ? r.left - x : (x >= r.right ? x - r.right + 1 : 0);
  const std::int64_t dy = y < r.top ? r.top - y : (y >= r.bottom ? y - r.bottom + 1 : 0);
  return dx * dx + dy * dy;
}
EngineFailure no_window() { return {0x80070578, "invalid window handle"}; }
}  // namespace

SimulatedWindowSystem::SimulatedWindowSystem(std::vector<Monitor> monitors)
    : monitors_(std::move(monitors)) {
  if (monitors_.empty()) monitors_.push_back({{0, 0, 1920, 1080}, 96});
}

std::vector<ScreenRect> SimulatedWindowSystem::monitors() {
  std::lock_guard lock(mutex_);
  std::vector<ScreenRect> out;
  for (const auto& m : monitors_) out.push_back(m.rect);
  return out;
}

std::expected<ScreenRect, EngineFailure> SimulatedWindowSystem::primary_monitor() {
  std::lock_guard lock(mutex_);
  for (const auto& m : monitors_) {
    if (contains(m.rect, 0, 0)) return m.rect;
  }
  if (monitors_.empty()) return std::unexpected(EngineFailure{0x80070490, "no monitor"});
  return monitors_.front().rect;
}

std::optional<std::uint32_t> SimulatedWindowSystem::monitor_dpi(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mutex_);
  const Monitor* best = nullptr;
  for (const auto& m : monitors_) {
    if (!best || distance2(m.rect, x, y) < distance2(best->rect, x, y)) best = &m;
  }
  if (!best) return std::nullopt;
  return best->dpi;
}

std::expected<WindowId, EngineFailure> SimulatedWindowSystem::create_window(WindowKind kind,
                                                                            std::string_view title,
                                                                            std::uint8_t alpha) {
  std::lock_guard lock(mutex_);
  if (fail_create_) {
    const auto code = *std::exchange(fail_create_, std::nullopt);
    return std::unexpected(EngineFailure{code, "the window could not be created"});
  }
  const WindowId id = next_++;
  windows_[id] = WindowRecord{kind, std::string(title), alpha, {0, 0, 1, 1}, false, false};
  return id;
}

void SimulatedWindowSystem::destroy_window(WindowId window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  it->second.destroyed = true;
  it->second.visible = false;
  std::erase(z_, window);
}

std::expected<void, EngineFailure> SimulatedWindowSystem::place(WindowId window,
                                                                const Placement& p) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end() || it->second.destroyed) return std::unexpected(no_window());
  ++placements_;
  if (p.move_and_size) {
    const ScreenRect r{p.x, p.y, p.x + p.width, p.y + p.height};
    if (r != it->second.rect) ++moves_;
    it->second.rect = r;
  }
  it->second.visible = true;
  std::erase(z_, window);
  z_.push_back(window);
  return {};
}

std::expected<void, EngineFailure> SimulatedWindowSystem::move(WindowId window, std::int32_t x,
                                                               std::int32_t y, std::int32_t width,
                                                               std::int32_t height) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end() || it->second.destroyed) return std::unexpected(no_window());
  const ScreenRect r{x, y, x + width, y + height};
  if (r != it->second.rect) ++moves_;
  it->second.rect = r;
  return {};
}

void SimulatedWindowSystem::hide(WindowId window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  it->second.visible = false;
  std::erase(z_, window);
}

std::uint32_t SimulatedWindowSystem::window_dpi(WindowId window) {
  std::int32_t x = 0;
  std::int32_t y = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it != windows_.end()) {
      x = it->second.rect.left;
      y = it->second.rect.top;
    }
  }
  return monitor_dpi(x, y).value_or(96);
}

bool SimulatedWindowSystem::take_quit() {
  std::lock_guard lock(mutex_);
  return std::exchange(quit_, false);
}

void SimulatedWindowSystem::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void SimulatedWindowSystem::post_quit() {
  std::lock_guard lock(mutex_);
  quit_ = true;
}

void SimulatedWindowSystem::fail_next_create(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  fail_create_ = code;
}

std::optional<SimulatedWindowSystem::WindowRecord> SimulatedWindowSystem::window(
    WindowId id) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(id);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<WindowId> SimulatedWindowSystem::windows(WindowKind kind) const {
  std::lock_guard lock(mutex_);
  std::vector<WindowId> out;
  for (const auto& [id, w] : windows_) {
    if (w.kind == kind && !w.destroyed) out.push_back(id);
  }
  return out;
}

std::vector<WindowId> SimulatedWindowSystem::z_order() const {
  std::lock_guard lock(mutex_);
  return z_;
}

std::size_t SimulatedWindowSystem::moves() const {
  std::lock_guard lock(mutex_);
  return moves_;
}

std::size_t SimulatedWindowSystem::placements() const {
  std::lock_guard lock(mutex_);
  return placements_;
}

bool SimulatedWindowSystem::shows_images(WindowId window) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  return shows_images_ && it != windows_.end() && !it->second.destroyed &&
         it->second.kind == WindowKind::IncomingPortal;
}

std::expected<void, EngineFailure> SimulatedWindowSystem::show_image(WindowId window,
                                                                     std::int32_t x, std::int32_t y,
                                                                     const Image& image) {
  std::lock_guard lock(mutex_);
  if (image_failure_) return std::unexpected(*image_failure_);
  auto it = windows_.find(window);
  if (it == windows_.end() || it->second.destroyed) return std::unexpected(no_window());
  images_[window].push_back({x, y, x + static_cast<std::int32_t>(image.width),
                             y + static_cast<std::int32_t>(image.height)});
  return {};
}

void SimulatedWindowSystem::set_shows_images(bool shows, std::optional<EngineFailure> failure) {
  std::lock_guard lock(mutex_);
  shows_images_ = shows;
  image_failure_ = std::move(failure);
}

std::vector<ScreenRect> SimulatedWindowSystem::images(WindowId window) const {
  std::lock_guard lock(mutex_);
  auto it = images_.find(window);
  return it == images_.end() ? std::vector<ScreenRect>{} : it->second;
}

}  // namespace quillmere::renderer
