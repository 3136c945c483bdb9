#pragma once
// The Input source's record of where the pointer is (HopState), the pointer samples it is fed,
// and the messages that follow the pointer and the keys to a remote Focus Node.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>

#include "quillmere/base/clock.hpp"
#include "quillmere/domain/layout.hpp"
#include "quillmere/domain/node_config.hpp"
#include "quillmere/node/sending.hpp"
#include "quillmere/platform/desktop.hpp"
#include "quillmere/protocol/messages.hpp"

namespace quillmere::node {

using protocol::messages::MouseButton;
using protocol::messages::PointerAction;
// The Input lease's current state as the Mesh carries it. Claims are ordered by epoch, then by
// input_source.
using Focus = protocol::messages::FocusRecord;

namespace texts {
inline constexpr std::string_view no_home_screen = "This Node has no Screen in the Topology";
}  // namespace texts

// A display's size in pixels.
struct DisplaySize {
  double width = 0.0;
  double height = 0.0;
  bool operator==(const DisplaySize&) const = default;
};

// One pointer sample of the focused Screen: a button or wheel action, or a motion (timed while
// Focus is on another Node or on this Node, untimed otherwise).
struct PointerSample {
  enum class Kind : std::int8_t { Action = -1, RemoteMotion = 0, LocalMotion = 1, Untimed = 2 };
  Kind kind = Kind::Untimed;
  PointerAction action;  // an action
  // A motion: the desktop position (pixels), its instant, the display's size, the position on the
  // focused Screen and the delta (millimetres).
  domain::Point desktop;
  base::clock::TimePoint at;
  DisplaySize display;
  domain::Point position;
  domain::Point delta;

  bool timed() const { return kind == Kind::RemoteMotion || kind == Kind::LocalMotion; }
};

// After a Hop past a Screen's corner, motion bends along the edge towards the target's nearest
// part for a moment. Off while `start` is absent.
struct CornerDrift {
  std::optional<base::clock::TimePoint> start;
  double sign = 1.0;      // +1 when the target lies right or below, -1 left or above
  double slope = 0.0;     // tangent of the entry angle
  std::uint8_t axis = 0;  // 1: bends horizontal motion, 0: vertical motion
  bool operator==(const CornerDrift&) const = default;
};

struct HopState {
  std::string focused_node;
  std::string own_node;
  std::string focused_screen;
  // The last Screen of this Node that had Focus.
  std::string last_local_screen;
  std::optional<base::clock::TimePoint> last_motion;
  CornerDrift drift;
  // Buttons pressed on a remote Focus Node and not released yet.
  std::set<MouseButton> held_buttons;
  // On the focused Screen, Layout millimetres.
  domain::Point position;
  domain::Point last_local_position;
  // The position changed and the remote Focus Node has not been sent it.
  bool pending_pointer = false;

  // On this Node's own Screen, at its centre.
  static HopState create(const domain::Screen& own);

  void set_focus(const domain::Screen& screen, double x, double y);
  // The Screen Focus comes back to: the last local Screen while it is still this Node's in the
  // Topology, else this Node's first Screen.
  [[nodiscard]] std::expected<domain::Screen, std::string> home_screen(
      const domain::Topology& topology, const Sender& sender) const;
  // Keeps the positions at the same place of their Screens after a Topology change.
  void remap(const domain::Topology& previous, const domain::Topology& next);

  // Sends the pointer position to the focused Node when it changed since it was last sent.
  void flush_pointer(const Sender& sender);
  void send_pointer_action(const Sender& sender, const PointerAction& action);
  Focus focus_record(std::uint64_t epoch) const;

  // Moves the pointer by one sample of the focused Screen: a remote Focus Node gets the actions
  // (each press and release once) and the clamped position; the point beyond the Screen when the
  // pointer leaves it. Never leaves while a button is held remotely. A timed motion leaves only
  // as fast as `hop_speed` (desktop pixels per second towards the edge, already in its range).
  std::optional<domain::Point> step_pointer(const PointerSample& sample,
                                            const domain::Screen& focused, bool remote,
                                            platform::InputBackend& input, const Sender& sender,
                                            double hop_speed);
};

// The layout-toggle chord's state between a press of its key and the release.
enum class ChordState : std::uint8_t { PressedWithoutModifiers = 0, Fired = 1, Armed = 2 };

// Forwards one local key change to the Focus Node: the layout-toggle chord becomes a layout
// switch there (and its key's release is swallowed); every other key travels as it is. Nothing
// leaves while the focused Node is this one.
void send_key(const Sender& sender, const HopState& hop, const domain::LayoutToggleConfig& toggle,
              ChordState& chord, const platform::captured::Key& key);

}  // namespace quillmere::node
