#pragma once
// The decisions the Windows capture takes for every key, button, wheel and pointer event its
// hooks and Raw Input see: Windows keeps the event (pass), never sees it (swallow), or sees the
// cursor put elsewhere (place), and which captured event goes to the capture's owner.
//
// The state is one per capture worker thread, in a thread-local slot. Held input (suppressed or
// grabbed) belongs to another Node; local input is not held. The epoch separates one period of
// holding from the next: it advances whenever holding starts or ends, every event carries the
// epoch it was sent in, and key and button slots remember the epoch they went down in, so a
// release is never reported into a later period than its press.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/domain/pointer_motion.hpp"
#include "quillmere/platform/desktop.hpp"
#include "quillmere/platform/input_system.hpp"

namespace quillmere::platform::windows_capture {

namespace pointer_action = protocol::messages::pointer_action;

// One captured event on its way to the capture adapter.
struct CaptureEvent {
  std::uint64_t epoch = 0;
  CapturedEvent input;
  base::clock::TimePoint time;
  bool operator==(const CaptureEvent&) const = default;
};

inline constexpr std::size_t event_capacity = 1024;
using EventSender = base::async::BoundedSender<CaptureEvent>;
using EventReceiver = base::async::Receiver<CaptureEvent>;

// The failures that end a capture (they are kept as fixed texts: a hook never allocates).
namespace failure_texts {
inline constexpr std::string_view queue_full = "The Windows capture queue could not accept input.";
inline constexpr std::string_view raw_input = "Could not read Windows mouse Raw Input.";
inline constexpr std::string_view cursor_position =
    "Could not read the Windows capture cursor position.";
inline constexpr std::string_view display_bounds =
    "Could not read the Windows capture display bounds.";
}  // namespace failure_texts

enum class SlotState : std::uint8_t { Up = 0, Local = 1, Passed = 2, Held = 3 };

struct Slot {
  SlotState state = SlotState::Up;
  std::uint64_t epoch = 0;
};

// Key slots: scan code (low 8 bits) plus 0x100 for an extended key.
inline constexpr std::size_t key_slot_count = 512;
constexpr std::size_t key_slot(std::uint32_t scan_code, bool extended) {
  return (scan_code & 0xFF) + (extended ? 0x100 : 0);
}

// What a hook does with one event.
struct PointerDecision {
  enum class Kind : std::uint8_t { Pass, Swallow, Place };
  Kind kind = Kind::Pass;
  domain::Point place;  // Place: where the cursor goes, physical pixels
  bool operator==(const PointerDecision&) const = default;
};
enum class KeyDecision : std::uint8_t { Pass, Swallow };

// How the holding state and a slot route one key or button change: whether it is swallowed and
// whether the captured event is sent. `send_failed` is what happens to a held change whose send
// failed: it reaches Windows after all.
struct Route {
  bool swallow = false;
  bool send = false;
};
Route route(bool suppressed, bool grabbed, Slot slot, std::uint64_t epoch, bool pressed);

// The monitor rectangles of EnumDisplayMonitors as desktop rectangles; none when the enumeration
// fails or finds no monitor.
std::optional<std::vector<domain::DesktopRect>> read_monitors(InputSystem& system);
domain::DesktopRect desktop_rect(const IntRect& rect);

class TrackingState {
 public:
  TrackingState(EventSender events, InputSystem& system);

  // ---- the thread-local slot
  // A fresh state in this thread's slot; a previous one is dropped.
  static void install(EventSender events, InputSystem& system);
  // Empties this thread's slot.
  static void remove();
  // Runs f(state) with the state taken exclusively; nothing (and f is not run) when the slot is
  // empty or the state is already taken further up this thread's stack.
  // A void f gives a std::optional<std::monostate>.
  template <class F>
  static auto with(F&& f);
  // Whether with() would run now.
  static bool available();

  // ---- operations
  void mark_key_down(std::size_t slot);
  std::optional<domain::Point> take_last_hook_point();
  bool grab();
  void release(bool place);
  void suppress(bool on);
  bool set_layout(std::vector<domain::DesktopRect> monitors, OwnDisplaysMode mode);
  void restart_timing();
  void refresh_displays();
  // `time` is the hook record's (the tick clock's) time of the event.
  PointerDecision pointer_decision(domain::Point point, std::optional<PointerAction> action,
                                   bool injected, std::uint32_t time = 0);
  void placement_done(bool placed);
  // The cursor was just placed (for a Hop, or where a Release put it).
  void cursor_placed();
  void raw_motion(domain::DesktopRect display, domain::Point position, domain::Point delta);
  // The monitor nearest `point` (InputSystem::monitor_rect_near). The last one read is given again
  // for a point inside it while the system's count of display changes stays the same: a point
  // inside a monitor has that monitor nearest, and under Wine each read is two round trips to its
  // server, on the hook's own time.
  SystemResult<IntRect> monitor_near(IntPoint point);
  KeyDecision key_decision(std::uint32_t scan_code, bool extended, bool pressed, bool injected);
  void record_failure(std::string_view text);
  std::uint64_t epoch() const { return epoch_; }

  // ---- read and set by the worker
  void set_active(bool active) { active_ = active; }
  bool active() const { return active_; }
  std::optional<std::string_view> failure() const { return failure_; }
  bool walk() const { return walk_; }
  bool held() const { return suppressed_ || grabbed_; }
  bool grabbed() const { return grabbed_; }
  bool suppressed() const { return suppressed_; }
  Slot key(std::size_t slot) const { return keys_[slot]; }
  Slot button(MouseButton button) const { return buttons_[static_cast<std::size_t>(button)]; }
  const std::vector<domain::DesktopRect>& displays() const { return displays_; }
  // The modifier bits of the keys now down (1 Control, 2 Shift, 4 Alt, 8 Meta).
  std::uint32_t modifiers() const;

 private:
  struct PendingHop {
    domain::PlannedHop hop;
    domain::DesktopRect display;
    domain::Point position;
    domain::Point delta;
  };
  struct Evaluation {
    enum class Kind : std::uint8_t { Nothing, Local, Moved, Hop, Blocked };
    Kind kind = Kind::Nothing;
    domain::DesktopRect display;
    domain::Point position;
    domain::Point delta;
    std::optional<domain::PlannedHop> hop;
  };

  bool send(CapturedEvent input);
  // Moves a slot as a change goes down or up and gives the slot the routing uses.
  Slot press_or_release(Slot& slot, bool pressed);
  // Routes a change; sends `input` when the routing says so.
  template <class Input>
  bool routed_swallow(Slot slot, bool pressed, const std::optional<Input>& input);
  Evaluation evaluate(std::uint64_t t, domain::Point cursor, domain::Point point);
  // Whether a move made at `time` is older than the newest position known (see
  // InputSystem::moves_can_arrive_late); a newer one becomes the newest.
  bool stale_move(std::uint32_t time);
  // A held move on a system where swallowed moves leave the cursor behind: its distance from the
  // last held move taken is the held motion.
  void held_move(domain::Point point);

  EventSender events_;
  InputSystem* system_;
  std::optional<domain::Point> last_hook_point_;
  // The time of the newest pointer position known: a move taken or a placement of the cursor.
  std::optional<std::uint32_t> newest_move_;
  // Where the pointer was at the last held move taken, while swallowed moves leave the cursor
  // behind.
  std::optional<domain::Point> held_point_;
  struct KeptMonitor {
    std::uint64_t changes = 0;
    IntRect rect;
  };
  std::optional<KeptMonitor> kept_monitor_;
  domain::MotionState motion_;
  std::vector<domain::DesktopRect> displays_;
  bool walk_ = false;
  std::array<Slot, key_slot_count> keys_{};
  std::array<Slot, 5> buttons_{};
  std::optional<PendingHop> pending_hop_;
  std::optional<std::string_view> failure_;
  std::uint64_t epoch_ = 0;
  bool suppressed_ = false;
  bool grabbed_ = false;
  bool active_ = false;
};

namespace detail {
// Trivially destructible, as a thread_local must be with mingw-w64's threads (whose thread_local
// destructors can run after the thread's storage is gone): `state` is owned, made by install()
// and deleted by remove().
struct TrackingSlot {
  TrackingState* state = nullptr;
  bool taken = false;
};
TrackingSlot& tracking_slot();
}  // namespace detail

template <class F>
auto TrackingState::with(F&& f) {
  using R = decltype(f(std::declval<TrackingState&>()));
  using Result = std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>>;
  detail::TrackingSlot& slot = detail::tracking_slot();
  if (!slot.state || slot.taken) return Result();
  slot.taken = true;
  struct Give {
    bool& taken;
    ~Give() { taken = false; }
  } give{slot.taken};
  if constexpr (std::is_void_v<R>) {
    f(*slot.state);
    return Result(std::in_place);
  } else {
    return Result(f(*slot.state));
  }
}

}  // namespace quillmere::platform::windows_capture
