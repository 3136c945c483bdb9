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

#include "quillmere/configurator_kit/canvas.hpp"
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

// One slider of a Portal with the value to show.
struct PickerSlider {
  PortalSlider slider;
  double value = 0;
};
constexpr auto describe(base::record::Tag<PickerSlider>) {
  return object<PickerSlider>("PickerSlider", member("slider", &PickerSlider::slider),
                              member("value", &PickerSlider::value));
}

// A user's package in use although the built-in one of its key is newer.
struct NewerBuiltin {
  Text key;
  Text name;  // the package's name, or its key
  Text your_version;
  Text built_in_version;  // none without a built-in package of the key
};
constexpr auto describe(base::record::Tag<NewerBuiltin>) {
  using N = NewerBuiltin;
  return object<N>("NewerBuiltin", member("key", &N::key), member("name", &N::name),
                   member("your_version", &N::your_version),
                   member("built_in_version", &N::built_in_version));
}

// A package the service skipped, with its reason as the service words it.
struct SkippedPackage {
  Text key;
  Text name;  // the package's name, or its key
  PortalPackageSource source = PortalPackageSource::BuiltIn;
  Text reason;
};
constexpr auto describe(base::record::Tag<SkippedPackage>) {
  using S = SkippedPackage;
  return object<S>("SkippedPackage", member("key", &S::key), member("name", &S::name),
                   member("source", &S::source), member("reason", &S::reason));
}

// How far the catalogue lets the Portal page go: nothing arrived yet, nothing to offer, or at
// least one Portal offered.
enum class PickerState : std::uint8_t { Waiting = 0, Empty = 1, Ready = 2 };

class PortalPicker {
 public:
  // Offers every option of the catalogue that is in use, usable and declared, in catalogue
  // order. Without a catalogue: nothing offered and the default choice (the spiral alone).
  explicit PortalPicker(std::optional<PortalCatalogueState> state);

  const std::vector<PickerPortal>& portals() const { return portals_; }
  const PortalChoice& choice() const { return choice_; }
  PickerState state() const { return state_kind_; }

  // The offered Portal the Group has chosen, if it is offered.
  std::optional<PickerPortal> selected() const;
  // Ready, yet the Group's choice has no usable package here.
  bool choice_missing() const;
  // The entries that are Favourites, in entry order.
  std::vector<PickerPortal> favourites() const;
  // Ready in mode RandomFavourite with no offered Portal a favourite.
  bool pool_is_empty() const;
  // Whether a Hop can draw that Portal under the current mode (favourites as the choice lists
  // them, offered or not).
  bool in_pool(std::string_view key) const;
  // The entries whose name contains the trimmed search text (ignoring letter case and accents;
  // all entries for an empty text), split into the favourites and the others.
  std::pair<std::vector<PickerPortal>, std::vector<PickerPortal>> sections(
      std::string_view search) const;
  // The Portal's stored settings, or the one shared default (nothing set).
  const PortalSettings& settings_of(std::string_view key) const;
  // The entry's declared palettes, then the user's own, each with its colours, the user's edits
  // laid over declared ones, and whether it is enabled and selected.
  std::vector<PickerPalette> palettes(const PickerPortal& entry) const;
  bool random_palettes(const PickerPortal& entry) const;
  // The row the preview draws at a stage: with random palettes the enabled rows in turn (every
  // stage number, negative ones too, names one), else the selected row.
  std::optional<PickerPalette> stage_palette(const PickerPortal& entry, std::int64_t stage) const;
  // Every declared slider with its stored value held to [min, max] (max wins when min > max),
  // or its default, unchanged, when nothing is stored.
  std::vector<PickerSlider> style(const PickerPortal& entry) const;

  // The same colours in the same order (colour equality: the same components, no tolerance).
  static bool same_colors(const std::vector<Colour>& a, const std::vector<Colour>& b);

  // The package notices of a catalogue, in catalogue order; none without one.
  static std::vector<NewerBuiltin> newer_builtins(const std::optional<PortalCatalogueState>& state);
  static std::vector<SkippedPackage> skipped(const std::optional<PortalCatalogueState>& state);

 private:
  std::optional<PortalCatalogueState> state_;
  PortalChoice choice_;
  PickerState state_kind_ = PickerState::Waiting;
  std::vector<PickerPortal> portals_;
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

// Where the palette editor's colour flyout goes, in window DIPs: below the preview stage, level
// with the customise panel where it fits, left of the panel or else right of it, inside the
// window with a margin of 8. It keeps its width and may be shorter than asked (down to 0).
struct ColorFlyoutPlacement {
  static constexpr double margin = 8;
  static Bounds frame(double width, double height, const Bounds& panel, const Bounds& stage,
                      const Bounds& window);
};

}  // namespace quillmere::configurator_kit
