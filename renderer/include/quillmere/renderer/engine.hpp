#pragma once
// The overlay engine: everything the renderer shows. It owns the device, the compiled Portal
// programs, two Portal windows per display (its slots) and the crossing-strip windows, and runs on
// one thread of its own, taking the messages another thread queues.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quillmere/renderer/device.hpp"
#include "quillmere/renderer/window_system.hpp"

namespace quillmere::renderer {

using protocol::portal_messages::CrossingStrip;
using protocol::portal_messages::PortalFailure;
using protocol::portal_messages::PortalMessage;
using protocol::portal_messages::PortalProgram;
using Clock = std::chrono::steady_clock;

// ---- the queue between the reader and the engine

// Tells the engine to end; never comes from input.
struct Stop {
  bool operator==(const Stop&) const = default;
};
using EngineMessage = std::variant<PortalMessage, Stop>;

// An unbounded first-in-first-out queue for one sender and one receiver, with the receiver's wake
// event built in: a sent message is in the queue before the receiver is woken.
class MessageQueue {
 public:
  // False (the message dropped) once the receiving end is gone.
  bool send(EngineMessage message);
  std::optional<EngineMessage> try_receive();
  // Returns when a message waits, at `until` (if given), or when woken.
  void wait(std::optional<Clock::time_point> until);
  // The receiving end is gone: later sends fail.
  void close_receiver();
  bool receiver_closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<EngineMessage> items_;
  bool closed_ = false;
};

// ---- crossing strips

namespace strips {

// The strip colour RGB (52, 199, 89) and alpha 217 (about 85 % opaque).
inline constexpr std::uint32_t strip_colour = 0x0059C734;
inline constexpr std::uint8_t strip_alpha = 217;

struct StripState {
  bool shown = false;
  ScreenRect rect;
};

// Strip windows: the pool only grows; windows are destroyed when the engine ends.
struct StripPool {
  std::vector<WindowId> windows;
  std::vector<StripState> states;
};

// The strip's pixel rectangle at this scale; none for a non-finite number or a stretch that misses
// its display.
std::optional<ScreenRect> strip_rect(const CrossingStrip& strip, double scale);
// The scale of the monitor at the display's centre, then strip_rect.
std::optional<ScreenRect> strip_scale(WindowSystem& windows, const CrossingStrip& strip);
// Shows one window per strip that has a rectangle and hides the rest; a window is moved only
// when its rectangle changes.
[[nodiscard]] std::expected<void, EngineFailure> update(WindowSystem& windows, StripPool& pool,
                                                        const std::vector<CrossingStrip>& list);

}  // namespace strips

// ---- Portal slots

struct SlotWindow {
  WindowId window = 0;
  std::unique_ptr<RenderTarget> target;
  bool composed = false;  // the target's swap chain is the window's content
  bool dpi_cached = false;
  ScreenRect dpi_rect;
  std::uint32_t dpi = 96;
  std::uint32_t buffer_width = 1;
  std::uint32_t buffer_height = 1;
  bool placed = false;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

using SlotIds = std::array<std::optional<std::uint64_t>, 2>;

// One per display rectangle; told apart by the rectangle alone.
struct DisplayRecord {
  ScreenRect rect;
  SlotIds slots;  // the attempt last given each slot; never cleared
  std::array<SlotWindow, 2> windows;
};

namespace slots {

struct Assignment {
  std::vector<std::pair<std::uint64_t, std::size_t>> pairs;  // (attempt, slot), ascending attempts
  SlotIds slots;
};
// Gives the two newest attempts a slot each: an attempt keeps the slot it holds; a new one takes
// a free slot (slot 0 first) or else replaces the older attempt.
Assignment assign(const SlotIds& slots, const std::vector<std::uint64_t>& attempts);

}  // namespace slots

// ---- the engine

struct ProgramEntry {
  std::vector<std::string> style_units;
  std::uint64_t revision = 0;
  std::shared_ptr<const Shader> shader;  // absent only in the in-process overlay after a failure
};

// How the engine ended when it did not end normally.
struct EngineEnd {
  // The program whose shader could not be created (the renderer process ends with a status
  // naming its revision), or none for any other failure.
  std::optional<std::uint64_t> program_revision;
  EngineFailure failure;
};

struct EngineOptions {
  // Set in the in-process overlay: a program that does not load is reported here and the engine
  // goes on. Otherwise such a program ends the engine.
  std::function<void(PortalFailure)> program_failed;
  std::chrono::milliseconds hide_after{1000};
  // Called with every frame a window without composition shows (read back from the device), its
  // place on the virtual screen and the window; for a record of what reached the screen.
  std::function<void(WindowId, std::int32_t x, std::int32_t y, const Image&)> frame_shown;
};

class Engine {
 public:
  // Sets up the device state and the display records of the monitors (two hidden windows each).
  [[nodiscard]] static std::expected<std::unique_ptr<Engine>, EngineFailure> start(
      Device& device, WindowSystem& windows, EngineOptions options, Clock::time_point now);
  ~Engine();  // destroys every window
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  [[nodiscard]] std::expected<void, EngineEnd> program(const PortalProgram& program);
  [[nodiscard]] std::expected<void, EngineFailure> crossings(
      const std::vector<CrossingStrip>& list);
  // Groups the layers by display, gives each attempt a slot and draws it.
  [[nodiscard]] std::expected<void, EngineFailure> draw(
      const std::vector<protocol::portal_messages::PortalLayer>& layers, Clock::time_point now);
  // Hides every Portal window when nothing was drawn for `hide_after`.
  void hide_if_idle(Clock::time_point now);
  void hide_all();
  // When the next hiding is due; none when nothing is shown.
  std::optional<Clock::time_point> deadline() const;

  // One pass of the loop: takes every queued message (of several Draws only the last is drawn).
  // False once Stop was taken.
  [[nodiscard]] std::expected<bool, EngineEnd> pass(MessageQueue& queue, Clock::time_point now);

  const std::vector<DisplayRecord>& displays() const { return displays_; }
  const std::map<std::string, ProgramEntry, std::less<>>& programs() const { return programs_; }
  const strips::StripPool& strip_pool() const { return strips_; }
  bool shown() const { return shown_; }
  Device& device() { return device_; }

 private:
  Engine(Device& device, WindowSystem& windows, EngineOptions options, Clock::time_point now);
  // Brings the records in line with the rectangles: keeps matching ones in order, tears down the
  // rest, appends records with two new windows for new rectangles.
  [[nodiscard]] std::expected<void, EngineFailure> sync(const std::vector<ScreenRect>& rects);
  [[nodiscard]] std::expected<SlotWindow, EngineFailure> create_incoming();
  void tear_down(SlotWindow& w);
  [[nodiscard]] std::expected<void, EngineFailure> present(SlotWindow& w, const ScreenRect& display,
                                                           const PixelRect& rect,
                                                           const std::vector<DrawItem>& items);
  void hide(SlotWindow& w);
  // The steps of draw: the layers grouped by display, each group drawn into its display's
  // slots, the strips raised above the Portal windows.
  struct LayerGroup;
  [[nodiscard]] std::expected<void, EngineFailure> group_layers(
      const std::vector<protocol::portal_messages::PortalLayer>& layers,
      std::vector<LayerGroup>& groups);
  [[nodiscard]] std::expected<void, EngineFailure> draw_group(const LayerGroup& group);
  void raise_strips();

  Device& device_;
  WindowSystem& windows_;
  EngineOptions options_;
  std::vector<DisplayRecord> displays_;
  strips::StripPool strips_;
  Clock::time_point last_draw_;
  std::map<std::string, ProgramEntry, std::less<>> programs_;
  bool shown_ = false;
  bool said_no_swap_chain_ = false;
  bool said_frame_not_shown_ = false;
};

namespace engine {

// Draws the items into the target: each with its blocks and scissor, skipping items whose scissor
// is empty or which have more than 1024 style rows.
[[nodiscard]] std::expected<void, EngineFailure> draw_window(Device& device, RenderTarget& target,
                                                             std::uint32_t width,
                                                             std::uint32_t height,
                                                             const std::vector<DrawItem>& items);

// The engine's loop until Stop, a quit of the window system (success) or a failure.
[[nodiscard]] std::expected<void, EngineEnd> run(Engine& engine, WindowSystem& windows,
                                                 MessageQueue& queue);

}  // namespace engine

}  // namespace quillmere::renderer
