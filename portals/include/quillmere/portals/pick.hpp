#pragma once
// Which Portal a new attempt shows, chosen once when it starts from the Group's Portal choice,
// the user's settings per Portal and the installed packages; later changes of the settings do
// not change a running attempt.

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quillmere/domain/portal_settings.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/package/declaration.hpp"
#include "quillmere/portals/catalogue.hpp"
#include "quillmere/portals/decide.hpp"

namespace quillmere::portals {

// The random source of the pick: the calling thread's own (thread_random()), or a seeded one.
using RandomSource = std::mt19937;

// This thread's random source, seeded once from the system's strong source.
RandomSource& thread_random();

namespace pick {

// The Portal key to draw: for `same` the chosen key whatever it is; for the random modes one of
// the available keys (only the Favourites among them for `random_favourite`), "spiral" when
// there is none.
std::string pick_key(const domain::PortalChoice& choice, const std::vector<std::string>& available,
                     RandomSource& random);

// The chosen key and, when its own package is the one in use for it, that package.
std::pair<std::string, PackageRef> pick_usable(const SharedCatalogue& catalogue,
                                               const mesh::ReplicaView& view, RandomSource& random);

// The colours of the palette to draw, one per colour slot: the declared palettes with the user's
// edits, then the user's own palettes, chosen by name or at random among the enabled ones.
std::vector<domain::Colour> pick_palette(const package::Declaration& declaration,
                                         const domain::PortalSettings& settings,
                                         RandomSource& random);

// The whole pick of a new attempt.
PortalPick random_portal(const SharedCatalogue& catalogue, const mesh::ReplicaView& view,
                         RandomSource& random);
inline PortalPick random_portal(const SharedCatalogue& catalogue, const mesh::ReplicaView& view) {
  return random_portal(catalogue, view, thread_random());
}

// What the Hop driver hands the Portal decision: each call picks from the view the replica has
// published last, so a Portal choice published between two attempts counts for the second.
Chooser draw_portal(std::shared_ptr<const SharedCatalogue> catalogue,
                    std::shared_ptr<const mesh::Replica> replica);

}  // namespace pick

}  // namespace quillmere::portals
