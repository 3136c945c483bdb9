// Group setting operations: the Portal choice and Favourites, the settings of one Portal,
// forgetting a saved Screen, and seeding a new Node's Screens and Hop settings.

#include "quillmere/mesh/replica.hpp"

namespace quillmere::mesh {
namespace {

ReplicaError error(ReplicaError::Kind kind, std::string subject = {}) {
  return ReplicaError{kind, std::move(subject)};
}

bool same_settings(const domain::PortalSettings& a, const domain::PortalSettings& b) {
  return a.random_palettes == b.random_palettes && a.style == b.style && a.palette == b.palette &&
         a.enabled_palettes == b.enabled_palettes && a.palette_edits == b.palette_edits &&
         a.user_palettes.size() == b.user_palettes.size() &&
         replica::user_palettes_equal(a.user_palettes, b.user_palettes);
}

}  // namespace

domain::PortalChoice Replica::portal_choice() const { return view()->portal_choice; }

ReplicaResult<bool> Replica::write_choice(ReplicaLock lock, const domain::PortalChoice& current,
                                          const domain::PortalChoice& wanted) {
  if (!wanted.is_valid()) return std::unexpected(error(ReplicaError::Kind::InvalidPortalChoice));
  if (wanted.mode == current.mode && wanted.portal == current.portal &&
      wanted.favourites == current.favourites) {
    return false;
  }
  if (auto written = write_register(std::move(lock), RegisterKey::of(RegisterKind::PortalChoice),
                                    RegisterValue::portal_choice(wanted));
      !written) {
    return std::unexpected(written.error());
  }
  return true;
}

ReplicaResult<bool> Replica::set_portal_choice(domain::PortalChoiceMode mode,
                                               std::string_view portal) {
  if (!domain::is_valid_portal_key(portal))
    return std::unexpected(error(ReplicaError::Kind::InvalidPortalKey));
  ReplicaLock lock = this->lock();
  const domain::PortalChoice current = lock.view().portal_choice;
  domain::PortalChoice wanted = current;
  wanted.mode = mode;
  wanted.portal = std::string(portal);
  return write_choice(std::move(lock), current, wanted);
}

ReplicaResult<bool> Replica::set_favourite(std::string_view portal, bool favourite) {
  ReplicaLock lock = this->lock();
  const domain::PortalChoice current = lock.view().portal_choice;
  domain::PortalChoice wanted = current;
  if (auto applied = wanted.set_favourite(portal, favourite); !applied) {
    if (applied.error() == domain::PortalChoiceError::InvalidPortalKey) {
      return std::unexpected(error(ReplicaError::Kind::InvalidPortalKey));
    }
    return std::unexpected(error(ReplicaError::Kind::Rule, text(applied.error())));
  }
  return write_choice(std::move(lock), current, wanted);
}

ReplicaResult<bool> Replica::edit_portal(
    std::string_view portal,
    const std::function<ReplicaResult<void>(domain::PortalSettings&)>& edit) {
  if (!domain::is_valid_portal_key(portal))
    return std::unexpected(error(ReplicaError::Kind::InvalidPortalKey));
  ReplicaLock lock = this->lock();
  const ReplicaView current = lock.view();
  auto stored = current.portals.find(std::string(portal));
  const bool has_register = stored != current.portals.end();
  domain::PortalSettings settings =
      has_register ? stored->second : replica::default_portal_settings();
  if (auto edited = edit(settings); !edited) return std::unexpected(edited.error());
  if (!settings.is_valid())
    return std::unexpected(error(ReplicaError::Kind::InvalidPortalSettings));
  // A Portal without a register is always written, even with default settings.
  if (has_register && same_settings(stored->second, settings)) return false;
  if (auto written = write_register(std::move(lock), RegisterKey::portal(std::string(portal)),
                                    RegisterValue::portal(std::move(settings)));
      !written) {
    return std::unexpected(written.error());
  }
  return true;
}

ReplicaResult<bool> Replica::set_portal_style(std::string_view portal,
                                              const std::vector<domain::StyleSlider>& sliders,
                                              const std::map<std::string, double>& values) {
  return edit_portal(portal, [&](domain::PortalSettings& settings) -> ReplicaResult<void> {
    if (auto applied = settings.apply_style(sliders, values); !applied) {
      return std::unexpected(error(ReplicaError::Kind::Rule, applied.error().text()));
    }
    return {};
  });
}

ReplicaResult<bool> Replica::reset_portal_style(std::string_view portal) {
  return edit_portal(portal, [](domain::PortalSettings& settings) -> ReplicaResult<void> {
    settings.style.clear();
    return {};
  });
}

ReplicaResult<bool> Replica::edit_palettes(std::string_view portal,
                                           const std::vector<std::string>& slots,
                                           const std::vector<std::string>& declared,
                                           const domain::PaletteEdit& edit) {
  return edit_portal(portal, [&](domain::PortalSettings& settings) -> ReplicaResult<void> {
    if (auto applied = settings.apply_palette_edit(slots, declared, edit); !applied) {
      return std::unexpected(error(ReplicaError::Kind::Rule, applied.error().text()));
    }
    return {};
  });
}

ReplicaResult<void> Replica::forget_screen(std::string_view screen_id) {
  ReplicaLock lock = this->lock();
  ReplicaView current = lock.view();
  if (current.topology.screen(screen_id) != nullptr) {
    return std::unexpected(error(ReplicaError::Kind::ScreenActive));
  }
  auto& saved = current.saved_screens;
  auto it = std::find_if(saved.begin(), saved.end(),
                         [&](const domain::Screen& s) { return s.id == screen_id; });
  if (it == saved.end()) return std::unexpected(error(ReplicaError::Kind::ScreenNotSaved));
  saved.erase(it);
  if (auto bad = replica::first_invalid_screen(current.topology.screens, saved)) {
    return std::unexpected(error(ReplicaError::Kind::InvalidBounds, *bad));
  }
  auto writes =
      replica::screen_registers_for_displays(lock.registers(), current.topology.screens, saved);
  if (auto written = write_all(std::move(lock), std::move(writes)); !written) {
    return std::unexpected(written.error());
  }
  return {};
}

ReplicaResult<void> Replica::record_own_displays(const std::vector<domain::Screen>& on_canvas,
                                                 const std::vector<domain::Screen>& remembered,
                                                 const std::optional<MeshSettings>& settings) {
  ReplicaLock lock = this->lock();
  auto unseen = [&](const std::vector<domain::Screen>& screens) {
    std::vector<domain::Screen> out;
    for (const domain::Screen& s : screens) {
      if (!lock.registers().contains(RegisterKey::screen(s.id))) out.push_back(s);
    }
    return out;
  };
  const std::vector<domain::Screen> placed = unseen(on_canvas), kept = unseen(remembered);
  if (auto bad = replica::first_invalid_screen(placed, kept))
    return std::unexpected(ReplicaError{ReplicaError::Kind::InvalidBounds, *bad});
  // Against an empty map the orders are 0, 1, 2 ... and nothing is cleared.
  auto writes = replica::screen_registers_for_displays({}, placed, kept);
  if (settings) {
    for (auto& pair : replica::hop_setting_registers(*settings)) writes.push_back(std::move(pair));
  }
  std::erase_if(writes, [&](const RegisterWrite& w) { return lock.registers().contains(w.first); });
  if (auto written = write_all(std::move(lock), std::move(writes)); !written) {
    return std::unexpected(written.error());
  }
  return {};
}

}  // namespace quillmere::mesh
