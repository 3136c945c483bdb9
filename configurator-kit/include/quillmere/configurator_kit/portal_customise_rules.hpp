#pragma once
// The decisions of the Portal page's customise panel and footer that need no widget: a slider's
// range and value text, when the palette and slider lists must be rebuilt, whether Reset Style
// can do anything, the user palette Add Palette makes, what a rename sends, and the package
// notices the footer lists.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/configurator_kit/loc/loc.hpp"
#include "quillmere/configurator_kit/portal_picker.hpp"

namespace quillmere::configurator_kit {

class PortalPickerModel;

// A slider's control range: never empty (the maximum is at least 1e-9 above the minimum), 200
// steps to the range, a large change of a tenth of it.
struct SliderRange {
  double minimum = 0;
  double maximum = 0;
  double step = 0;
  double large_change = 0;

  static SliderRange of(const PortalSlider& slider);
};

struct SliderText {
  // A whole number, or any value of 10 or more, as an integer rounded half to even (saturating
  // at the 64-bit limits); otherwise one decimal. Then a space and the unit when there is one.
  static std::string format(double value, std::string_view unit,
                            std::string_view decimal_point = ".");
};

struct CustomiseRules {
  // What the palette list is built from: the mode, the palette being edited and the names in
  // order, joined with U+0000.
  static std::string palette_signature(bool random, const std::optional<std::string>& editing,
                                       const std::vector<PickerPalette>& palettes);
  static std::string slider_signature(const std::vector<PickerSlider>& sliders);
  // Reset Style does something when values are stored, or when a shown value is off its default
  // (a NaN counts as off).
  static bool reset_style_enabled(const PortalSettings& stored,
                                  const std::vector<PickerSlider>& sliders);
  // The palette Add Palette sends: the first free "My Palette {0}" of 1 to 1000, with the
  // colours of the palette in use (the selected one, else the first) slot by slot, white where
  // it has none. None when every name is taken.
  static std::optional<PaletteEdit::Add> new_palette(const Loc& loc, const PickerPortal& portal,
                                                     const std::vector<PickerPalette>& palettes);
  // The new name a rename sends: the typed text trimmed, for a user palette, when it is not
  // empty and not the current name.
  static std::optional<std::string> rename_target(bool declared, std::string_view typed,
                                                  std::string_view current);
};

struct Notices {
  // The package notices, in order: the Group's choice missing here, each user package shadowing
  // a newer built-in one, each skipped package.
  static std::vector<std::string> of(const Loc& loc, const PortalPicker& picker,
                                     const std::vector<NewerBuiltin>& newer,
                                     const std::vector<SkippedPackage>& skipped);
  static std::vector<std::string> of(PortalPickerModel& model, const PortalPicker& picker);
  // One skipped package's notice, its reason in the culture's words where Loc knows it.
  static std::string skipped(const Loc& loc, const SkippedPackage& package);
  // Whether the built-in spiral, which a Hop draws when no chosen Portal loads, is itself among
  // the skipped packages: then a Hop shows no Portal at all.
  static bool spiral_skipped(const std::vector<SkippedPackage>& skipped);
};

}  // namespace quillmere::configurator_kit
