// The pure building blocks of Screen and Hop-setting writes.

#include <algorithm>
#include <cmath>
#include <set>

#include "quillmere/domain/pointer_motion.hpp"
#include "quillmere/mesh/replica.hpp"

namespace quillmere::mesh::replica {
namespace {

const ScreenEntry* stored_entry(const RegisterMap& registers, const std::string& screen_id) {
  auto it = registers.find(RegisterKey::screen(screen_id));
  if (it == registers.end()) return nullptr;
  return it->second.value.get_if<RegisterKind::Screen>();
}

bool listed(const ScreenEntry* entry) {
  return entry != nullptr && (entry->active || entry->saved);
}

// Exact comparison of orders: a NaN order never equals anything, so it is always rewritten.
bool same_entry(const ScreenEntry& stored, const ScreenEntry& wanted) {
  return stored.active == wanted.active && stored.saved == wanted.saved &&
         stored.order == wanted.order && stored.screen == wanted.screen;
}

struct Wanted {
  domain::Screen screen;
  bool active = false;
  bool saved = false;
  std::optional<double> order;
};

// Gives every run of entries without an order fresh orders between its neighbours. Orders are
// fractions so that a Screen placed between two others is the only register written.
void fill_orders(std::vector<Wanted>& entries, const RegisterMap& registers) {
  const std::size_t count = entries.size();
  std::size_t i = 0;
  while (i < count) {
    if (entries[i].order) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < count && !entries[end].order) ++end;
    const double n = static_cast<double>(end - i);
    const bool has_before = i > 0;
    const bool has_after = end < count;
    const double before = has_before ? *entries[i - 1].order : 0.0;
    const double after = has_after ? *entries[end].order : 0.0;
    double highest = -1.0;
    bool any = false;
    if (!has_before && !has_after) {
      for (const auto& [key, reg] : registers) {
        const auto* entry = reg.value.get_if<RegisterKind::Screen>();
        if (entry == nullptr || std::isnan(entry->order)) continue;
        highest = any ? std::max(highest, entry->order) : entry->order;
        any = true;
      }
      if (!any) highest = -1.0;
    }
    for (std::size_t j = i; j < end; ++j) {
      const double k = static_cast<double>(j - i + 1);
      if (has_before && has_after) {
        entries[j].order = before + k * (after - before) / (n + 1.0);
      } else if (has_before) {
        entries[j].order = before + k;
      } else if (has_after) {
        entries[j].order = after - (n + 1.0 - k);
      } else {
        entries[j].order = highest + k;
      }
    }
    i = end;
  }
}

}  // namespace

std::optional<std::string> first_invalid_screen(const std::vector<domain::Screen>& on_canvas,
                                                const std::vector<domain::Screen>& saved) {
  auto bad = [](const domain::Screen& s) { return !s.has_valid_bounds(); };
  for (const domain::Screen& s : on_canvas) {
    if (bad(s)) return s.id;
  }
  for (const domain::Screen& s : saved) {
    if (bad(s)) return s.id;
  }
  return std::nullopt;
}

std::vector<RegisterWrite> screen_registers_for_displays(const RegisterMap& registers,
                                                         const std::vector<domain::Screen>& wanted,
                                                         const std::vector<domain::Screen>& kept) {
  std::vector<Wanted> entries;
  std::map<std::string, std::size_t> index;
  for (const domain::Screen& screen : wanted) {
    if (index.contains(screen.id)) continue;
    index.emplace(screen.id, entries.size());
    entries.push_back(Wanted{screen, true, false, std::nullopt});
  }
  for (const domain::Screen& screen : kept) {
    if (auto it = index.find(screen.id); it != index.end()) {
      entries[it->second].saved = true;
      continue;
    }
    index.emplace(screen.id, entries.size());
    entries.push_back(Wanted{screen, false, true, std::nullopt});
  }
  for (Wanted& entry : entries) {
    const ScreenEntry* stored = stored_entry(registers, entry.screen.id);
    if (listed(stored)) entry.order = stored->order;
  }
  fill_orders(entries, registers);

  std::vector<RegisterWrite> writes;
  for (Wanted& entry : entries) {
    ScreenEntry value{entry.screen, entry.active, entry.saved, *entry.order};
    const ScreenEntry* stored = stored_entry(registers, entry.screen.id);
    if (stored != nullptr && same_entry(*stored, value)) continue;
    writes.emplace_back(RegisterKey::screen(entry.screen.id),
                        RegisterValue::screen(std::move(value)));
  }
  // A Screen leaves through a newer register with both flags off, never by deleting its
  // register: a deletion would not reach the other replicas, whose copy would then come back.
  for (const auto& [key, reg] : registers) {
    if (key.kind != RegisterKind::Screen) continue;
    const auto* entry = reg.value.get_if<RegisterKind::Screen>();
    if (!listed(entry) || index.contains(entry->screen.id)) continue;
    ScreenEntry cleared{entry->screen, false, false, entry->order};
    writes.emplace_back(key, RegisterValue::screen(std::move(cleared)));
  }
  return writes;
}

std::vector<RegisterWrite> hop_setting_registers(const MeshSettings& settings) {
  return changed_hop_setting_registers(std::nullopt, settings);
}

std::vector<RegisterWrite> changed_hop_setting_registers(const std::optional<MeshSettings>& current,
                                                         const MeshSettings& wanted) {
  const MeshSettings stored = wanted.normalised();
  std::vector<RegisterWrite> writes;
  protocol::registers::for_each_mesh_setting([&]<class S>(S) {
    // Compared as given, before the speed is limited: a change to an out-of-range speed that
    // the range brings back to the stored one is still written.
    if (current && (*current).*S::field == wanted.*S::field) return;
    writes.emplace_back(RegisterKey::of(S::kind), RegisterValue::of<S::kind>(stored.*S::field));
  });
  return writes;
}

bool user_palettes_equal(const std::vector<domain::UserPalette>& a,
                         const std::vector<domain::UserPalette>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].colors != b[i].colors) return false;
  }
  return true;
}

domain::PortalSettings default_portal_settings() {
  // The same defaults the Portal drive and the Configurator take for a Portal without a
  // register: random palettes off, so that choosing a palette does not also turn them on.
  return domain::PortalSettings{};
}

std::vector<base::SocketAddr> normalise_addresses(std::vector<base::SocketAddr> addresses) {
  std::vector<base::SocketAddr> out;
  for (auto& address : addresses) {
    if (out.size() == 4) break;
    if (std::find(out.begin(), out.end(), address) != out.end()) continue;
    out.push_back(std::move(address));
  }
  return out;
}

}  // namespace quillmere::mesh::replica
