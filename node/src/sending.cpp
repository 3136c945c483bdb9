#include "quillmere/node/sending.hpp"

#include <utility>

#include "quillmere/node/hop_state.hpp"

namespace quillmere::node {

namespace {

class MeshMemberLinks final : public MemberLinks {
 public:
  explicit MeshMemberLinks(mesh::MeshLinks links) : links_(std::move(links)) {}
  bool is_connected(std::string_view node) const override { return links_.is_connected(node); }
  bool send_to(std::string_view node, PeerMessage message) const override {
    return links_.send_to(node, std::move(message));
  }
  void broadcast(const PeerMessage& message) const override { links_.broadcast(message); }
  std::vector<std::string> connected_nodes() const override { return links_.connected_nodes(); }
  void send_copy(std::string_view node,
                 std::shared_ptr<const protocol::messages::Copy> copy) const override {
    links_.send_copy(node, std::move(copy));
  }

 private:
  mesh::MeshLinks links_;
};

}  // namespace

std::shared_ptr<const MemberLinks> member_links(mesh::MeshLinks links) {
  return std::make_shared<MeshMemberLinks>(std::move(links));
}

bool Sender::send_to_node(std::string_view node, PeerMessage message) const {
  if (node == own_node_id) return false;
  return links->send_to(node, std::move(message));
}

void Sender::broadcast(const PeerMessage& message) const { links->broadcast(message); }

bool Sender::is_reachable(std::string_view node) const {
  return node == own_node_id || links->is_connected(node);
}

bool Sender::can_take_focus(std::string_view node) const {
  if (node == own_node_id) return true;
  return links->is_connected(node) && !cannot_insert.contains(node);
}

void send_focus_report(const Sender& sender, std::string_view member, std::uint64_t epoch,
                       std::string input_source,
                       std::optional<protocol::messages::ScreenPoint> pointer) {
  sender.send_to_node(
      member, protocol::messages::FocusReport{epoch, std::move(input_source), std::move(pointer)});
}

void HopState::flush_pointer(const Sender& sender) {
  if (!pending_pointer) return;
  send_pointer_action(sender, protocol::messages::pointer_action::Move{});
}

void HopState::send_pointer_action(const Sender& sender, const PointerAction& action) {
  sender.send_to_node(focused_node,
                      protocol::messages::Pointer{focused_screen, position.x, position.y, action});
  pending_pointer = false;
}

Focus HopState::focus_record(std::uint64_t epoch) const {
  return Focus{epoch, own_node, focused_node, focused_screen, position.x, position.y};
}

void send_key(const Sender& sender, const HopState& hop, const domain::LayoutToggleConfig& toggle,
              ChordState& chord, const platform::captured::Key& key) {
  if (hop.focused_node == hop.own_node) return;
  PeerMessage message = protocol::messages::KeyInput{key.key, key.pressed};
  if (const std::optional<domain::Chord> toggle_key = toggle.effective_chord();
      toggle_key && toggle_key->key == key.key) {
    if (key.pressed && chord == ChordState::Armed) {
      const bool all_modifiers = (key.modifiers & toggle_key->modifiers) == toggle_key->modifiers;
      chord = all_modifiers ? ChordState::Fired : ChordState::PressedWithoutModifiers;
      if (chord == ChordState::Fired) message = protocol::messages::SwitchLayout{};
    } else {
      const bool swallowed = chord == ChordState::Fired;
      if (!key.pressed) chord = ChordState::Armed;
      if (swallowed) return;
    }
  }
  sender.send_to_node(hop.focused_node, std::move(message));
}

}  // namespace quillmere::node
