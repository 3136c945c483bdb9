#include "quillmere/portals/pick.hpp"

#include <algorithm>
#include <cstdint>

#include "quillmere/base/random.hpp"

namespace quillmere::portals {

namespace {

std::size_t uniform_index(std::size_t n, RandomSource& random) {
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
}

struct Candidate {
  const std::string* name;
  std::vector<domain::Colour> colors;
};

}  // namespace

RandomSource& thread_random() {
  thread_local RandomSource source(static_cast<RandomSource::result_type>(base::random::u64()));
  return source;
}

namespace pick {

std::string pick_key(const domain::PortalChoice& choice, const std::vector<std::string>& available,
                     RandomSource& random) {
  switch (choice.mode) {
    case domain::PortalChoiceMode::same:
      return choice.portal;
    case domain::PortalChoiceMode::random_favourite: {
      std::vector<const std::string*> favourites;
      for (const std::string& key : available) {
        if (choice.favourites.contains(key)) favourites.push_back(&key);
      }
      if (favourites.empty()) return std::string(fallback_key);
      return *favourites[uniform_index(favourites.size(), random)];
    }
    case domain::PortalChoiceMode::random_all:
      break;
  }
  if (available.empty()) return std::string(fallback_key);
  return available[uniform_index(available.size(), random)];
}

std::pair<std::string, PackageRef> pick_usable(const SharedCatalogue& catalogue,
                                               const mesh::ReplicaView& view,
                                               RandomSource& random) {
  return catalogue.read([&](const PortalCatalogue& c) -> std::pair<std::string, PackageRef> {
    std::vector<std::string> available;
    for (const CatalogueEntry& e : c.entries) {
      if (e.in_use && e.package()) available.push_back(e.key);
    }
    std::string key = pick_key(view.portal_choice, available, random);
    const std::optional<Usable> usable = c.find_usable(key);
    if (!usable || usable->fallback) return {std::move(key), nullptr};
    return {std::move(key), usable->package};
  });
}

std::vector<domain::Colour> pick_palette(const package::Declaration& declaration,
                                         const domain::PortalSettings& settings,
                                         RandomSource& random) {
  std::vector<Candidate> candidates;
  const auto declared = [&](std::string_view name) {
    return std::any_of(declaration.palettes.begin(), declaration.palettes.end(),
                       [&](const package::Palette& p) { return p.name == name; });
  };
  for (const package::Palette& palette : declaration.palettes) {
    Candidate c{&palette.name, {}};
    const auto edits = settings.palette_edits.find(palette.name);
    for (const package::Slot& slot : declaration.slots) {
      if (edits != settings.palette_edits.end()) {
        if (auto edit = edits->second.find(slot.key); edit != edits->second.end()) {
          c.colors.push_back(edit->second);
          continue;
        }
      }
      c.colors.push_back(palette.colors.at(slot.key));
    }
    candidates.push_back(std::move(c));
  }
  const package::Palette& first = declaration.palettes.front();
  for (const domain::UserPalette& palette : settings.user_palettes) {
    if (declared(palette.name)) continue;
    Candidate c{&palette.name, {}};
    for (const package::Slot& slot : declaration.slots) {
      const auto own = palette.colors.find(slot.key);
      c.colors.push_back(own != palette.colors.end() ? own->second : first.colors.at(slot.key));
    }
    candidates.push_back(std::move(c));
  }

  const auto named = [&](std::string_view name) -> const Candidate* {
    for (const Candidate& c : candidates) {
      if (*c.name == name) return &c;
    }
    return nullptr;
  };
  if (settings.random_palettes) {
    std::vector<const std::string*> eligible;
    for (const Candidate& c : candidates) {
      if (settings.enabled_palettes.contains(*c.name)) eligible.push_back(c.name);
    }
    if (eligible.empty()) {
      for (const Candidate& c : candidates) eligible.push_back(c.name);
    }
    return named(*eligible[uniform_index(eligible.size(), random)])->colors;
  }
  if (settings.palette) {
    if (const Candidate* c = named(*settings.palette)) return c->colors;
  }
  return candidates.front().colors;
}

PortalPick random_portal(const SharedCatalogue& catalogue, const mesh::ReplicaView& view,
                         RandomSource& random) {
  PortalPick pick;
  pick.seed = static_cast<float>(static_cast<std::uint32_t>(random()) >> 8) * 0x1p-24F;
  pick.corner_tilt = view.corner_tilt;
  pick.physical_portal_size = view.physical_portal_size;
  pick.system_transitions = view.system_transitions;
  pick.tuning = view.phase_tuning;
  auto [key, usable] = pick_usable(catalogue, view, random);
  pick.portal = std::move(key);
  if (!usable) {
    pick.window = package::builtin_window();
    return pick;
  }
  const package::Declaration& declaration = usable->declaration;
  static const domain::PortalSettings no_settings;
  const auto own = view.portals.find(pick.portal);
  const domain::PortalSettings& settings = own != view.portals.end() ? own->second : no_settings;
  const std::vector<double> values = declaration.style_values(settings.style);
  const std::size_t n = std::min(values.size(), declaration.style.size());
  for (std::size_t i = 0; i < n; ++i) pick.style.emplace_back(declaration.style[i].key, values[i]);
  pick.colors = pick_palette(declaration, settings, random);
  pick.window = declaration.effective_window();
  return pick;
}

Chooser draw_portal(std::shared_ptr<const SharedCatalogue> catalogue,
                    std::shared_ptr<const mesh::Replica> replica) {
  return [catalogue = std::move(catalogue), replica = std::move(replica)] {
    const auto view = replica->view();
    return random_portal(*catalogue, *view);
  };
}

}  // namespace pick

}  // namespace quillmere::portals
