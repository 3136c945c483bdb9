// This Node's own writes: its first Screen, and the Hop and clipboard settings.

#include <cmath>

#include "quillmere/mesh/replica.hpp"

namespace quillmere::mesh {

ReplicaResult<bool> Replica::write_screens(ReplicaLock lock, const domain::Topology& topology,
                                           const std::vector<domain::Screen>& saved) {
  // Other Nodes' Screens are checked too: nothing with a broken rectangle goes into the map.
  if (auto bad = replica::first_invalid_screen(topology.screens, saved)) {
    return std::unexpected(ReplicaError{ReplicaError::Kind::InvalidBounds, *bad});
  }
  auto writes = replica::screen_registers_for_displays(lock.registers(), topology.screens, saved);
  return write_all(std::move(lock), std::move(writes));
}

ReplicaResult<bool> Replica::place_own_screens(std::string_view node_id) {
  ReplicaLock lock = this->lock();
  ReplicaView current = lock.view();
  current.topology.ensure_node_screen(node_id);
  return write_screens(std::move(lock), current.topology, current.saved_screens);
}

ReplicaResult<bool> Replica::place_joined_screens() {
  ReplicaLock lock = this->lock();
  ReplicaView current = lock.view();
  current.topology.ensure_node_screen(node_id_);
  current.topology.move_clear_of_others(node_id_);
  return write_screens(std::move(lock), current.topology, current.saved_screens);
}

ReplicaResult<bool> Replica::record_system_arrangement(
    std::vector<domain::Screen> displays, std::string_view node_id,
    const std::optional<domain::arrangement::ScreenPlacement>& placement) {
  ReplicaLock lock = this->lock();
  ReplicaView current = lock.view();
  if (auto merged = domain::arrangement::merge_reported_displays(
          current.topology, current.saved_screens, node_id, std::move(displays), placement);
      !merged) {
    return std::unexpected(ReplicaError{ReplicaError::Kind::Rule,
                                        std::string(domain::arrangement::text(merged.error()))});
  }
  return write_screens(std::move(lock), current.topology, current.saved_screens);
}

ReplicaResult<bool> Replica::set_hop_settings(const MeshSettings& settings) {
  ReplicaLock lock = this->lock();
  const MeshSettings current = lock.view().settings();
  MeshSettings wanted = settings;
  wanted.clipboard = current.clipboard;
  if (!std::isfinite(wanted.hop_speed)) {
    return std::unexpected(ReplicaError{ReplicaError::Kind::InvalidHopSpeed, {}});
  }
  // ClipboardPolicy is never touched here: wanted keeps the current one.
  return write_all(std::move(lock), replica::changed_hop_setting_registers(current, wanted));
}

ReplicaResult<bool> Replica::set_clipboard_sharing(bool relay, bool relay_concealed) {
  ReplicaLock lock = this->lock();
  const MeshSettings current = lock.view().settings();
  MeshSettings wanted = current;
  wanted.clipboard = ClipboardPolicy{relay, relay_concealed};
  if (!std::isfinite(wanted.hop_speed)) {
    return std::unexpected(ReplicaError{ReplicaError::Kind::InvalidHopSpeed, {}});
  }
  return write_all(std::move(lock), replica::changed_hop_setting_registers(current, wanted));
}

}  // namespace quillmere::mesh
