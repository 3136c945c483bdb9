#pragma once
// The Focus Node side of remote input: while a Screen of this Node has Focus, the Input source
// sends it pointer positions, buttons, wheel turns, keys, layout switches and native Hops, and
// this Node inserts them into its desktop. Every press is recorded in the held input first
// (held_input.hpp), so it can be released again.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/domain/layout.hpp"
#include "quillmere/node/held_input.hpp"
#include "quillmere/platform/desktop.hpp"
#include "quillmere/protocol/messages.hpp"

namespace quillmere::node {

using platform::Outcome;
using protocol::messages::PeerMessage;
using protocol::messages::PointerAction;

namespace texts {
inline constexpr std::string_view pointer_outside_focus =
    "Pointer input referred to a screen outside the current focus";
inline constexpr std::string_view unknown_native_hop_screen =
    "Native Hop referred to an unknown destination Screen";
inline constexpr std::string_view invalid_native_hop_entry = "Invalid native Hop entry position";
inline constexpr std::string_view invalid_pointer_coordinates =
    "Invalid pointer or screen coordinates";
inline constexpr std::string_view focused_screen_missing = "Focused Screen is missing";
}  // namespace texts

// The direction of travel a native Hop hands the desktop: one step out of the side of the source
// Screen through which the pointer left.
struct EdgeDirection {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool operator==(const EdgeDirection&) const = default;
};
EdgeDirection direction_of(domain::Edge side_left);

class FocusNode {
 public:
  // Builds the remote-input record (which loads held-input.json and releases what it holds);
  // its failure is returned unchanged. No Screen is focused.
  [[nodiscard]] static std::expected<FocusNode, HeldInputError> create(
      std::string own_node_id, std::shared_ptr<platform::InputBackend> backend,
      std::optional<std::filesystem::path> held_input_path);

  // The one entry for a message of the Input source: Pointer, KeyInput, SwitchLayout and
  // NativeHop are inserted, every other kind is dropped. Nothing is inserted while the back-end
  // does not have Focus. A refused insertion is logged, not failed.
  [[nodiscard]] Outcome<> apply_remote_input(const PeerMessage& message,
                                             const domain::Topology& topology);

  [[nodiscard]] Outcome<> apply_remote_key(std::uint16_t key, bool pressed);
  [[nodiscard]] Outcome<> apply_remote_pointer(const domain::Screen& screen, double x, double y,
                                               const PointerAction& action);
  // Enters the Screen at (x, y) by inserting the position, then takes Focus.
  [[nodiscard]] Outcome<> receive_focus(const domain::Screen& screen, double x, double y);
  // Gives Focus up and releases everything held.
  void lose_focus();

  // Decides, for a change of the lease's Focus record, of the Topology or of this Node's ability
  // to insert, whether this Node has Focus, enters the focused Screen or gives Focus up. A new
  // lease (another epoch or Input source) releases everything held first.
  [[nodiscard]] Outcome<> place_focus(
      const std::optional<protocol::messages::FocusRecord>& previous,
      const std::optional<protocol::messages::FocusRecord>& next, const domain::Topology& topology,
      bool can_insert);
  // Releases every held entry now (the lease holder went away); release stays pending while some
  // remain.
  void release_held_now();
  // The 100 ms retry of a release that left entries held.
  void retry_release();
  // Gives Focus up and shows the system cursor again.
  void end_and_show_cursor();
  // The Screen and position where remote input lands now, while this Node has Focus.
  std::optional<protocol::messages::ScreenPoint> focus_position() const;

  std::string own_node_id;
  // The Screen of this Node on which remote input lands.
  std::optional<std::string> focused_screen;
  RemoteInput remote_input;
  std::shared_ptr<platform::InputBackend> backend;

 private:
  FocusNode(std::string own, RemoteInput input);
  // Releases held input restored from an earlier run first; false while some of it is still
  // down, and new input is then dropped.
  bool release_pending_gate();
};

}  // namespace quillmere::node
