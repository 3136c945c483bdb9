#pragma once
// The Portal catalogue as the service reports it, the Group's Portal choice and the user's
// settings of each Portal, and the preview program of one Portal.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "quillmere/configurator_kit/values.hpp"
#include "quillmere/domain/portal_timing.hpp"

namespace quillmere::base::json {
class JsonWriter;
}  // namespace quillmere::base::json

namespace quillmere::configurator_kit {

enum class PortalChoiceMode : std::uint8_t { Same = 0, RandomFavourite = 1, RandomAll = 2 };
constexpr auto wire_form(base::record::Tag<PortalChoiceMode>) {
  return WireForm<PortalChoiceMode, 3>{{"same", "random_favourite", "random_all"}};
}

enum class PortalPackageSource : std::uint8_t { BuiltIn = 0, User = 1 };
constexpr auto wire_form(base::record::Tag<PortalPackageSource>) {
  return WireForm<PortalPackageSource, 2>{{"built_in", "user"}};
}

// Glsl: the package's GLSL source, which the preview device of the Linux build compiles.
enum class PortalProgramBackend : std::uint8_t { Metal = 0, D3d11 = 1, Glsl = 2 };
constexpr auto wire_form(base::record::Tag<PortalProgramBackend>) {
  return WireForm<PortalProgramBackend, 3>{{"metal", "d3d11", "glsl"}};
}

enum class PreviewCurve : std::uint8_t { Linear = 0, EaseIn = 1, EaseOut = 2, Smooth = 3 };
constexpr auto wire_form(base::record::Tag<PreviewCurve>) {
  return WireForm<PreviewCurve, 4>{{"linear", "ease_in", "ease_out", "smooth"}};
}

// Slot key to colour, in declared order.
using ColourMap = SharedMap<Colour>;

struct PortalSlider {
  Text key;  // the user's value is kept under it in PortalSettings::style
  Text label;
  Text unit;
  double min = 0;
  double max = 0;
  double default_value = 0;  // "default"
};
constexpr auto describe(base::record::Tag<PortalSlider>) {
  using S = PortalSlider;
  return object<S>("PortalSlider", member("key", &S::key), member("label", &S::label),
                   member("unit", &S::unit), member("min", &S::min), member("max", &S::max),
                   member("default", &S::default_value));
}

struct PortalSlot {
  Text key;
  Text label;
};
constexpr auto describe(base::record::Tag<PortalSlot>) {
  return object<PortalSlot>("PortalSlot", member("key", &PortalSlot::key),
                            member("label", &PortalSlot::label));
}

// A palette the package ships.
struct DeclaredPalette {
  Text name;
  ColourMap colors;
};
constexpr auto describe(base::record::Tag<DeclaredPalette>) {
  return object<DeclaredPalette>("DeclaredPalette", member("name", &DeclaredPalette::name),
                                 member("colors", &DeclaredPalette::colors));
}

// A palette the user added.
struct UserPalette {
  Text name;
  ColourMap colors;
};
constexpr auto describe(base::record::Tag<UserPalette>) {
  return object<UserPalette>("UserPalette", member("name", &UserPalette::name),
                             member("colors", &UserPalette::colors));
}

// What a package declares for customisation.
struct PortalDeclaration {
  SharedList<PortalSlider> style;
  SharedList<PortalSlot> slots;
  SharedList<DeclaredPalette> palettes;
};
constexpr auto describe(base::record::Tag<PortalDeclaration>) {
  using D = PortalDeclaration;
  return object<D>("PortalDeclaration", member("style", &D::style), member("slots", &D::slots),
                   member("palettes", &D::palettes));
}

// One catalogue entry, that is one Portal package file.
struct PortalOption {
  Text key;
  Text name;
  Text version;
  std::optional<std::uint32_t> interface_version;  // "interface"
  PortalPackageSource source = PortalPackageSource::BuiltIn;
  bool usable = false;  // the file loaded and suits this platform
  bool in_use = false;  // this entry's package serves its key
  Text skipped_reason;
  // A user package in use shadows a built-in one of a higher version.
  bool newer_builtin = false;
  std::optional<PortalDeclaration> declaration;
};
constexpr auto describe(base::record::Tag<PortalOption>) {
  using O = PortalOption;
  return object<O>("PortalOption", member("key", &O::key), member("name", &O::name),
                   member("version", &O::version), member("interface", &O::interface_version),
                   member("source", &O::source), member("usable", &O::usable),
                   member("in_use", &O::in_use), member("skipped_reason", &O::skipped_reason),
                   member("newer_builtin", &O::newer_builtin),
                   member("declaration", &O::declaration));
}

struct PortalChoice {
  PortalChoiceMode mode = PortalChoiceMode::Same;
  Text portal;
  SharedList<Text> favourites;
};
constexpr auto describe(base::record::Tag<PortalChoice>) {
  using C = PortalChoice;
  return object<C>("PortalChoice", member("mode", &C::mode), member("portal", &C::portal),
                   member("favourites", &C::favourites));
}

// The user's settings of one Portal.
struct PortalSettings {
  SharedMap<double> style;  // slider key to value
  Text palette;             // the selected palette's name
  bool random_palettes = false;
  SharedList<Text> enabled_palettes;
  SharedMap<ColourMap> palette_edits;  // palette name to the slots the user changed
  SharedList<UserPalette> user_palettes;
};
constexpr auto describe(base::record::Tag<PortalSettings>) {
  using S = PortalSettings;
  return object<S>("PortalSettings", member("style", &S::style), member("palette", &S::palette),
                   member("random_palettes", &S::random_palettes),
                   member("enabled_palettes", &S::enabled_palettes),
                   member("palette_edits", &S::palette_edits),
                   member("user_palettes", &S::user_palettes));
}

// The data of the PortalCatalogue event.
struct PortalCatalogueState {
  SharedList<PortalOption> portals;
  std::optional<PortalChoice> choice;
  SharedMap<PortalSettings> settings;  // by Portal key
};
constexpr auto describe(base::record::Tag<PortalCatalogueState>) {
  using P = PortalCatalogueState;
  return object<P>("PortalCatalogueState", member("portals", &P::portals),
                   member("choice", &P::choice), member("settings", &P::settings));
}

// One change of a Portal's palettes, as the EditPalettes request carries it.
struct PaletteEdit {
  struct Select {
    std::string palette;
  };
  struct SetRandom {
    bool random = false;
  };
  // Puts the palette into the random rotation or takes it out.
  struct SetEnabled {
    std::string palette;
    bool enabled = false;
  };
  struct SetColors {
    std::string palette;
    ColourMap colors;
  };
  // Back to the colours a declared palette comes with.
  struct Reset {
    std::string palette;
  };
  // A palette of the user's.
  struct Add {
    std::string name;
    ColourMap colors;
  };
  struct Rename {
    std::string palette;  // the current name
    std::string name;     // the new one
  };
  struct Remove {
    std::string palette;
  };
  using Kind = std::variant<Select, SetRandom, SetEnabled, SetColors, Reset, Add, Rename, Remove>;

  Kind kind;

  // {"type": the kind's name, "data": ...}: the bare name for Select, Reset and Remove, the bare
  // boolean for SetRandom, an object of the fields in their order for the others; colour maps
  // in their own order, every colour with all of its bytes. The same adjacently tagged form the
  // Node reads its edits in (the record writer of base writes both).
  void write(base::json::JsonWriter& w) const;

  // The same kind with equal fields. Defined below the descriptions: comparing the kinds asks
  // whether they are described, and that answer is kept from the first time it is asked.
  friend bool operator==(const PaletteEdit& a, const PaletteEdit& b);
};
constexpr auto describe(base::record::Tag<PaletteEdit::Select>) {
  using E = PaletteEdit::Select;
  return base::record::fields<E>("Select", base::record::required("palette", &E::palette))
      .transparent();
}
constexpr auto describe(base::record::Tag<PaletteEdit::SetRandom>) {
  using E = PaletteEdit::SetRandom;
  return base::record::fields<E>("SetRandom", base::record::required("random", &E::random))
      .transparent();
}
constexpr auto describe(base::record::Tag<PaletteEdit::SetEnabled>) {
  using E = PaletteEdit::SetEnabled;
  return base::record::fields<E>("SetEnabled", base::record::required("palette", &E::palette),
                                 base::record::required("enabled", &E::enabled));
}
constexpr auto describe(base::record::Tag<PaletteEdit::SetColors>) {
  using E = PaletteEdit::SetColors;
  return base::record::fields<E>("SetColors", base::record::required("palette", &E::palette),
                                 base::record::required("colors", &E::colors));
}
constexpr auto describe(base::record::Tag<PaletteEdit::Reset>) {
  using E = PaletteEdit::Reset;
  return base::record::fields<E>("Reset", base::record::required("palette", &E::palette))
      .transparent();
}
constexpr auto describe(base::record::Tag<PaletteEdit::Add>) {
  using E = PaletteEdit::Add;
  return base::record::fields<E>("Add", base::record::required("name", &E::name),
                                 base::record::required("colors", &E::colors));
}
constexpr auto describe(base::record::Tag<PaletteEdit::Rename>) {
  using E = PaletteEdit::Rename;
  return base::record::fields<E>("Rename", base::record::required("palette", &E::palette),
                                 base::record::required("name", &E::name));
}
constexpr auto describe(base::record::Tag<PaletteEdit::Remove>) {
  using E = PaletteEdit::Remove;
  return base::record::fields<E>("Remove", base::record::required("palette", &E::palette))
      .transparent();
}
constexpr auto describe(base::record::Tag<PaletteEdit::Kind>) {
  return base::record::sum<PaletteEdit::Kind>(base::record::adjacently_tagged("PaletteEdit"));
}
inline bool operator==(const PaletteEdit& a, const PaletteEdit& b) { return a.kind == b.kind; }
static_assert(base::record::DescribedSum<PaletteEdit::Kind>,
              "the edit kinds were looked at before their form was described");

// The easing curve of each phase (the Portal window's phases, in their order).
struct PreviewCurves {
#define QUILLMERE_PREVIEW_CURVE(field, key) PreviewCurve field = PreviewCurve::Linear;
  QUILLMERE_WINDOW_PHASES(QUILLMERE_PREVIEW_CURVE)
#undef QUILLMERE_PREVIEW_CURVE
};
#define QUILLMERE_PREVIEW_PHASE_MEMBER(field, key) , member(#field, &R::field)
constexpr auto describe(base::record::Tag<PreviewCurves>) {
  using R = PreviewCurves;
  return object<R>("PreviewCurves" QUILLMERE_WINDOW_PHASES(QUILLMERE_PREVIEW_PHASE_MEMBER));
}

// A Portal's window and phase timing (durations in milliseconds).
struct PreviewWindow {
  double depth = 0;
  double span = 0;
#define QUILLMERE_PREVIEW_DURATION(field, key) double field = 0;
  QUILLMERE_WINDOW_PHASES(QUILLMERE_PREVIEW_DURATION)
#undef QUILLMERE_PREVIEW_DURATION
  std::optional<PreviewCurves> curves;
  double flash_depth = 0;
  double flash_span = 0;
};
constexpr auto describe(base::record::Tag<PreviewWindow>) {
  using R = PreviewWindow;
  return object<R>("PreviewWindow", member("depth", &R::depth),
                   member("span", &R::span) QUILLMERE_WINDOW_PHASES(QUILLMERE_PREVIEW_PHASE_MEMBER),
                   member("curves", &R::curves), member("flash_depth", &R::flash_depth),
                   member("flash_span", &R::flash_span));
}
#undef QUILLMERE_PREVIEW_PHASE_MEMBER

// What the Portal page needs to play a Portal in its preview.
struct PortalPreviewProgram {
  PortalProgramBackend backend = PortalProgramBackend::Metal;
  // Unlike a PortalOption's, never null.
  std::uint32_t interface_version = 0;  // "interface"
  std::optional<PortalDeclaration> declaration;
  std::optional<PreviewWindow> window;
  ByteBlock code;  // the compiled program
};
constexpr auto describe(base::record::Tag<PortalPreviewProgram>) {
  using P = PortalPreviewProgram;
  return object<P>("PortalPreviewProgram", member("backend", &P::backend),
                   member("interface", &P::interface_version),
                   member("declaration", &P::declaration), member("window", &P::window),
                   member("code", &P::code));
}

// The identity under which the Portal page keeps a preview program: the option's key, version
// and source and the compact text of its declaration ("null" without one), which is the same
// for equal declarations.
struct PickerPortal;

struct PreviewProgramId {
  Text key;
  Text version;
  PortalPackageSource source = PortalPackageSource::BuiltIn;
  std::string declaration;

  static PreviewProgramId of(const PortalOption& option);
  static PreviewProgramId of(const PickerPortal& portal);
  friend bool operator==(const PreviewProgramId&, const PreviewProgramId&) = default;
};

// The demo Node's sample catalogue.
struct DemoPortalSamples {
  SharedList<PortalOption> portals;
  SharedMap<PreviewWindow> windows;  // by Portal key
};
constexpr auto describe(base::record::Tag<DemoPortalSamples>) {
  return object<DemoPortalSamples>("DemoPortalSamples",
                                   member("portals", &DemoPortalSamples::portals),
                                   member("windows", &DemoPortalSamples::windows));
}

}  // namespace quillmere::configurator_kit
