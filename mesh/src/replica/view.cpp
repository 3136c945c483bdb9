#include <algorithm>
#include <cmath>

#include "quillmere/mesh/replica.hpp"

namespace quillmere::mesh {
namespace {

// Total order on doubles (as IEEE totalOrder), so NaN or -0.0 never break the sort.
bool total_less(double a, double b) {
  return std::strong_order(a, b) == std::strong_ordering::less;
}

}  // namespace

ReplicaView ReplicaView::build(const RegisterMap& registers) {
  ReplicaView view;
  std::vector<const ScreenEntry*> listed;
  std::uint64_t revision = 0;

  // Later registers in key order win when two give the same setting.
  for (const auto& [key, reg] : registers) {
    if (key.kind == RegisterKind::Screen) revision = std::max(revision, reg.version.counter);
    const RegisterValue& value = reg.value;
    switch (value.kind()) {
      case RegisterKind::Screen: {
        const auto* entry = value.get_if<RegisterKind::Screen>();
        if (entry->active || entry->saved) listed.push_back(entry);
        break;
      }
      case RegisterKind::ClipboardPolicy:
      case RegisterKind::HopSpeed:
      case RegisterKind::SystemTransitions:
      case RegisterKind::CornerDrift:
      case RegisterKind::CornerTilt:
      case RegisterKind::PhysicalPortalSize:
        protocol::registers::read_mesh_setting(value, view);
        break;
      case RegisterKind::PhaseTuning:
        view.phase_tuning = value.get_if<RegisterKind::PhaseTuning>()->normalised();
        break;
      case RegisterKind::PortalChoice:
        view.portal_choice = *value.get_if<RegisterKind::PortalChoice>();
        break;
      case RegisterKind::Portal:
        // Portal settings count only under a Portal key.
        if (key.kind == RegisterKind::Portal) {
          view.portals[key.id] = *value.get_if<RegisterKind::Portal>();
        }
        break;
      case RegisterKind::Member:
        view.members.push_back(*value.get_if<RegisterKind::Member>());
        break;
      case RegisterKind::MeshHash:
        view.mesh_hash = *value.get_if<RegisterKind::MeshHash>();
        break;
    }
  }

  std::stable_sort(listed.begin(), listed.end(), [](const ScreenEntry* a, const ScreenEntry* b) {
    if (total_less(a->order, b->order)) return true;
    if (total_less(b->order, a->order)) return false;
    return a->screen.id < b->screen.id;
  });
  for (const ScreenEntry* entry : listed) {
    if (entry->active) view.topology.screens.push_back(entry->screen);
    if (entry->saved) view.saved_screens.push_back(entry->screen);
  }
  view.topology.revision = revision;
  return view;
}

MeshSettings ReplicaView::settings() const { return *this; }

}  // namespace quillmere::mesh
