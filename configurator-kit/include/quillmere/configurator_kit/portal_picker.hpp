#pragma once
// The Portal page's view of the catalogue: the Portals it offers, split by search and
// favourites, their palette rows, the palette the preview draws at a stage, and the guard of an
// open colour picker.

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/configurator_kit/portal_records.hpp"
#include "quillmere/configurator_kit/values.hpp"

namespace quillmere::configurator_kit {

// One Portal the picker offers.
struct PickerPortal {
  Text key;
  Text name;  // the option's name, or its key when it has none
  Text version;
  PortalPackageSource source = PortalPackageSource::BuiltIn;
  PortalDeclaration declaration;
  bool favourite = false;  // the key is one of the choice's Favourites
};
constexpr auto describe(base::record::Tag<PickerPortal>) {
  using P = PickerPortal;
  return object<P>("PickerPortal", member("key", &P::key), member("name", &P::name),
                   member("version", &P::version), member("source", &P::source),
                   member("declaration", &P::declaration), member("favourite", &P::favourite));
}

// One palette row of a Portal: one colour per slot of its declaration, in slot order.
struct PickerPalette {
  Text name;
  std::vector<Colour> colors;
  bool declared = false;
  bool edited = false;  // a declared palette whose colours the user changed
  bool enabled = false;
  bool selected = false;

  // Names exactly, the four flags, and the colours by PortalPicker::same_colors.
  friend bool operator==(const PickerPalette& a, const PickerPalette& b);
};

class PortalPicker {
 public:
  // Offers every option of the state that is in use, usable and declared, in catalogue order;
  // nothing without a state.
  explicit PortalPicker(std::optional<PortalCatalogueState> state);

  const std::vector<PickerPortal>& entries() const { return entries_; }
  // The entries that are Favourites, in entry order.
  std::vector<PickerPortal> favourites() const;
  // The entries whose name contains the trimmed search text (ignoring letter case and accents;
  // all entries for an empty text), split into the favourites and the others.
  std::pair<std::vector<PickerPortal>, std::vector<PickerPortal>> sections(
      std::string_view search) const;
  // The entry's declared palettes, then the user's own, each with its colours, the user's edits
  // laid over declared ones, and whether it is enabled and selected.
  std::vector<PickerPalette> palettes(const PickerPortal& entry) const;
  // The row the preview draws at a stage: with random palettes the enabled rows in turn (every
  // stage number, negative ones too, names one), else the selected row.
  std::optional<PickerPalette> stage_palette(const PickerPortal& entry, std::int64_t stage) const;

  // The same colours in the same order (colour equality: the same components, no tolerance).
  static bool same_colors(const std::vector<Colour>& a, const std::vector<Colour>& b);

 private:
  std::optional<PortalCatalogueState> state_;
  std::vector<PickerPortal> entries_;
};

// The guard of one open colour picker of the palette editor: it remembers the colours the
// picker was set to or the user picked (copies, oldest first, at most 64), so that a colour the
// user just picked, coming back in a later update, does not pull the picker back.
class ColorPickerSync {
 public:
  // The picker opens at this colour: it is the only one remembered.
  void show(const Colour& colour);
  // A colour the user picked: false, changing nothing, when it is the last one remembered;
  // otherwise remembered (the oldest dropped past 64) and true.
  bool pick(const Colour& colour);
  // A colour from a later update: false, changing nothing, when any remembered colour equals it;
  // otherwise it becomes the only one remembered and the answer is true.
  bool needs_showing(const Colour& colour);

  static constexpr std::size_t capacity = 64;

 private:
  std::deque<Colour> remembered_;
};

}  // namespace quillmere::configurator_kit
