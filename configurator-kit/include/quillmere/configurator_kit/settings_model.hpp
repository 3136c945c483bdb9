#pragma once
// What the Settings page decides, without the widgets: the crossing-speed slider's value while it
// is dragged and sent, the crash-data switch while its change is pending, the keyboard row with
// its shortcut recorder, and the uninstall row's state. Everything here runs on the UI thread; each
// change that sends is split into a start (on the UI thread), the request (wherever the page runs
// its requests) and a finish (back on the UI thread), and offered whole as one coroutine as well.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quillmere/configurator_kit/group_records.hpp"
#include "quillmere/configurator_kit/loc/loc.hpp"
#include "quillmere/configurator_kit/settings_records.hpp"
#include "quillmere/configurator_kit/status_records.hpp"
#include "quillmere/domain/mesh_settings.hpp"

namespace quillmere::configurator_kit {

class NodeStore;

// The "Crossing speed" slider: the dragged value while dragging; on release one SetHopSettings
// with only the hop speed, unless the service has that speed already; then the sent value until
// the service's settings differ from the ones seen when it was sent.
class CrossingSpeedEditor {
 public:
  using Read = std::function<std::optional<MeshSettings>()>;
  using Send = std::function<asio::awaitable<std::optional<IpcFailure>>(double)>;
  // The Group's own range of the Hop speed.
  static constexpr double minimum = domain::HopSpeedRange::min;
  static constexpr double maximum = domain::HopSpeedRange::max;

  // Reads the store's MeshSettings and sends set_hop_settings_async with only the hop speed.
  explicit CrossingSpeedEditor(NodeStore& store);
  CrossingSpeedEditor(Read read, Send send);

  // What the slider shows; a pending value the service has moved past is dropped here.
  double value();
  // Clamped to the range; nothing is sent.
  void drag(double value);
  bool dragging() const { return drag_.has_value(); }

  // The release's start: ends the drag and gives the value to send (then pending, the failure
  // cleared), or none when there was no drag or the service has that speed already.
  std::optional<double> begin_release();
  // The request's end: a failure drops the pending value and is kept; false then.
  bool finish_release(const std::optional<IpcFailure>& failure);
  // Both, with the request between them: true unless a request was sent and failed.
  asio::awaitable<bool> release_async();

  const std::optional<IpcFailure>& failure() const { return failure_; }

 private:
  struct Pending {
    std::optional<MeshSettings> seen;
    double value;
  };
  Read read_;
  Send send_;
  std::optional<IpcFailure> failure_;
  std::optional<double> drag_;
  std::optional<Pending> pending_;
};

// The "Send crash data" switch: while a change it made is pending and the service's NodeConfig is
// still the one seen when it was sent, the sent position; otherwise whether the consent is On.
class CrashReportingSwitch {
 public:
  using Read = std::function<std::optional<NodeConfig>()>;
  using Send = std::function<asio::awaitable<std::optional<IpcFailure>>(bool)>;

  explicit CrashReportingSwitch(NodeStore& store);
  CrashReportingSwitch(Read read, Send send);

  bool is_on() const;
  // The change's start: the current NodeConfig is remembered and the failure cleared.
  void begin_set();
  // Its end: a failure is kept (false); success makes the position pending and sets changed().
  bool finish_set(bool on, const std::optional<IpcFailure>& failure);
  asio::awaitable<bool> set_async(bool on);

  const std::optional<IpcFailure>& failure() const { return failure_; }
  // A change made here succeeded once; never cleared again.
  bool changed() const { return changed_; }

 private:
  Read read_;
  Send send_;
  std::optional<IpcFailure> failure_;
  std::optional<NodeConfig> seen_;
  std::optional<bool> pending_;
  bool changed_ = false;
};

// A key that reached the shortcut recorder: its virtual key, its physical scan code with the
// extended flag, and the modifier bits held at that moment (1 Ctrl, 2 Shift, 4 Alt, 8 Win).
struct RecordedKey {
  std::uint32_t virtual_key = 0;
  std::int32_t scan_code = 0;
  bool extended = false;
  std::uint32_t modifiers = 0;
};

// The physical key of a key press as the recorder reads it from the event: the set-1 scan code
// and the extended flag.
struct PhysicalKey {
  std::int32_t scan_code = 0;
  bool extended = false;
  bool operator==(const PhysicalKey&) const = default;
};
// From the key status the system gives a window message: bits 0-7 the scan code, bit 8 the
// extended flag.
PhysicalKey physical_key_from_status(std::uint32_t status);
// From an X11 key code (the evdev code plus 8); none for a key that has no set-1 code here.
std::optional<PhysicalKey> physical_key_from_x11(std::uint32_t keycode);

// The modifier bits from the keyboard state: Control (17) 1, Shift (16) 2, Menu (18) 4, left or
// right Windows key (91, 92) 8.
std::uint32_t chord_modifiers(const std::function<bool(std::uint32_t virtual_key)>& is_down);

// What the keyboard row shows after a refresh.
struct LayoutToggleLook {
  std::string hint;
  std::string custom_item;  // the choice box's item 1
  int selected = 0;         // 1 while an override is set
  bool enabled = false;     // the choice box and "Change…"
  bool choice_shown = true;
  bool change_shown = false;
  bool recorder_shown = false;
};

// The "Input language switch" row: the override the service holds, the choice between the
// detected shortcut and a custom one, and the recorder that turns one key press into a chord.
class LayoutToggleRow {
 public:
  enum class Choice : std::uint8_t { Nothing, ClearOverride, StartRecording };
  enum class KeyStep : std::uint8_t {
    Ignored,    // a modifier alone, or a key that makes no chord: recording goes on
    Cancelled,  // Escape: recording ends, nothing sent
    Recorded,   // the chord to send: recording ends
  };
  struct KeyResult {
    KeyStep step = KeyStep::Ignored;
    std::optional<Chord> chord;
  };

  // The row from the service's NodeConfig and Status.
  LayoutToggleLook update(const Loc& loc, const std::optional<NodeConfig>& config,
                          const std::optional<ConfiguratorStatus>& status, bool connected);
  // The choice box moved to `index`: back to the detected shortcut (item 0 while an override is
  // shown), recording (item 1 while none is), or nothing.
  Choice on_choice(int index) const;
  void start_recording() { recording_ = true; }
  // One key that reached the recorder; only while recording does it do anything.
  KeyResult on_key(const RecordedKey& key);
  // The recorder lost focus: recording ends without a change; whether it was recording.
  bool lost_focus();

  bool recording() const { return recording_; }
  const std::optional<Chord>& shown_override() const { return shown_override_; }

 private:
  bool recording_ = false;
  std::optional<Chord> shown_override_;
  std::string custom_item_;
};

// The uninstall row: running, done until the link drops, and the hint that goes with each.
class UninstallRow {
 public:
  void begin() { removing_ = true; }
  // It ended: removed exactly when there was no error.
  void finish(bool succeeded) {
    removing_ = false;
    removed_ = succeeded;
  }
  // A refresh: a lost link ends "removed", so that the row starts over; whether it did.
  bool refresh(bool connected);
  bool removing() const { return removing_; }
  bool removed() const { return removed_; }
  // "Uninstalling Quillmere…" while removing, "Quillmere was removed from this PC." while
  // removed, else the row's own hint.
  Msg hint() const;
  bool button_enabled(bool connected) const { return connected && !removing_ && !removed_; }
  // Hidden while removing; otherwise locked while RemoveNode needs the unlock.
  std::optional<bool> badge(bool elevated) const;

 private:
  bool removing_ = false;
  bool removed_ = false;
};

}  // namespace quillmere::configurator_kit
