#pragma once
// What the Configurator is told about the Portal catalogue: one listing record per package file
// the service found, and the preview program of one Portal.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/base/record.hpp"
#include "quillmere/domain/portal_settings.hpp"
#include "quillmere/protocol/portal_messages.hpp"

namespace quillmere::ipc {

// Where a package file was found: the folder beside the program, or the data folder.
enum class PortalPackageSource : std::uint8_t { built_in = 0, user = 1 };
constexpr auto describe(record::Tag<PortalPackageSource>) {
  return record::enumeration<PortalPackageSource>(
      record::unit("built_in", PortalPackageSource::built_in),
      record::unit("user", PortalPackageSource::user));
}

// The kind of compiled program a preview carries.
enum class PortalProgramBackend : std::uint8_t { metal = 0, d3d11 = 1 };
constexpr auto describe(record::Tag<PortalProgramBackend>) {
  return record::enumeration<PortalProgramBackend>(
      record::unit("metal", PortalProgramBackend::metal),
      record::unit("d3d11", PortalProgramBackend::d3d11));
}

// The easing curve of a phase as the Configurator names it.
enum class PreviewCurve : std::uint8_t { linear = 0, ease_in = 1, ease_out = 2, smooth = 3 };
constexpr auto describe(record::Tag<PreviewCurve>) {
  return record::enumeration<PreviewCurve>(record::unit("linear", PreviewCurve::linear),
                                           record::unit("ease_in", PreviewCurve::ease_in),
                                           record::unit("ease_out", PreviewCurve::ease_out),
                                           record::unit("smooth", PreviewCurve::smooth));
}

struct PortalSlider {
  std::string key;
  std::string label;
  std::string unit;
  double min = 0.0;
  double max = 0.0;
  double default_value = 0.0;  // "default"
  friend bool operator==(const PortalSlider&, const PortalSlider&) = default;
};
constexpr auto describe(record::Tag<PortalSlider>) {
  using S = PortalSlider;
  return record::fields<S>("PortalSlider", record::required("key", &S::key),
                           record::required("label", &S::label), record::required("unit", &S::unit),
                           record::required("min", &S::min), record::required("max", &S::max),
                           record::required("default", &S::default_value));
}

struct PortalSlot {
  std::string key;
  std::string label;
  friend bool operator==(const PortalSlot&, const PortalSlot&) = default;
};
constexpr auto describe(record::Tag<PortalSlot>) {
  return record::fields<PortalSlot>("PortalSlot", record::required("key", &PortalSlot::key),
                                    record::required("label", &PortalSlot::label));
}

struct DeclaredPalette {
  std::string name;
  ColourMap colors;
  friend bool operator==(const DeclaredPalette&, const DeclaredPalette&) = default;
};
constexpr auto describe(record::Tag<DeclaredPalette>) {
  return record::fields<DeclaredPalette>("DeclaredPalette",
                                         record::required("name", &DeclaredPalette::name),
                                         record::required("colors", &DeclaredPalette::colors));
}

// What the Configurator needs of a package's declaration.
struct PortalDeclaration {
  std::vector<PortalSlider> style;
  std::vector<PortalSlot> slots;
  std::vector<DeclaredPalette> palettes;
  friend bool operator==(const PortalDeclaration&, const PortalDeclaration&) = default;
};
constexpr auto describe(record::Tag<PortalDeclaration>) {
  using D = PortalDeclaration;
  return record::fields<D>("PortalDeclaration", record::required("style", &D::style),
                           record::required("slots", &D::slots),
                           record::required("palettes", &D::palettes));
}

// One catalogue entry, that is one package file. `interface_version` is "interface".
struct PortalOption {
  std::string key;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::uint32_t> interface_version;
  PortalPackageSource source = PortalPackageSource::built_in;
  bool usable = false;
  bool in_use = false;
  std::optional<std::string> skipped_reason;
  bool newer_builtin = false;
  std::optional<PortalDeclaration> declaration;
  friend bool operator==(const PortalOption&, const PortalOption&) = default;
};
constexpr auto describe(record::Tag<PortalOption>) {
  using O = PortalOption;
  return record::fields<O>(
      "PortalOption", record::required("key", &O::key), record::optional("name", &O::name),
      record::optional("version", &O::version),
      record::optional("interface", &O::interface_version), record::required("source", &O::source),
      record::required("usable", &O::usable), record::required("in_use", &O::in_use),
      record::optional("skipped_reason", &O::skipped_reason),
      record::required("newer_builtin", &O::newer_builtin),
      record::optional("declaration", &O::declaration));
}

// One curve per phase, in phase order.
struct PreviewCurves {
  PreviewCurve approach_fade_in = PreviewCurve::linear;
  PreviewCurve approach_fade_out = PreviewCurve::linear;
  PreviewCurve fade_in = PreviewCurve::linear;
  PreviewCurve hold = PreviewCurve::linear;
  PreviewCurve fade_out = PreviewCurve::linear;
  PreviewCurve cancel = PreviewCurve::linear;
  PreviewCurve recede_fade_in = PreviewCurve::linear;
  PreviewCurve recede_fade = PreviewCurve::linear;
  friend bool operator==(const PreviewCurves&, const PreviewCurves&) = default;
};
constexpr auto describe(record::Tag<PreviewCurves>) {
  using C = PreviewCurves;
  return record::fields<C>(
      "PreviewCurves", record::required("approach_fade_in", &C::approach_fade_in),
      record::required("approach_fade_out", &C::approach_fade_out),
      record::required("fade_in", &C::fade_in), record::required("hold", &C::hold),
      record::required("fade_out", &C::fade_out), record::required("cancel", &C::cancel),
      record::required("recede_fade_in", &C::recede_fade_in),
      record::required("recede_fade", &C::recede_fade));
}

// A Portal's window and phase timing in force, with the flash frame's factors.
struct PreviewWindow {
  double depth = 0.0;
  double span = 0.0;
  double approach_fade_in = 0.0;
  double approach_fade_out = 0.0;
  double fade_in = 0.0;
  double hold = 0.0;
  double fade_out = 0.0;
  double cancel = 0.0;
  double recede_fade_in = 0.0;
  double recede_fade = 0.0;
  PreviewCurves curves;
  double flash_depth = 1.0;
  double flash_span = 1.0;
  friend bool operator==(const PreviewWindow&, const PreviewWindow&) = default;
};
constexpr auto describe(record::Tag<PreviewWindow>) {
  using W = PreviewWindow;
  return record::fields<W>(
      "PreviewWindow", record::required("depth", &W::depth), record::required("span", &W::span),
      record::required("approach_fade_in", &W::approach_fade_in),
      record::required("approach_fade_out", &W::approach_fade_out),
      record::required("fade_in", &W::fade_in), record::required("hold", &W::hold),
      record::required("fade_out", &W::fade_out), record::required("cancel", &W::cancel),
      record::required("recede_fade_in", &W::recede_fade_in),
      record::required("recede_fade", &W::recede_fade), record::required("curves", &W::curves),
      record::required("flash_depth", &W::flash_depth),
      record::required("flash_span", &W::flash_span));
}

// The data of the answer to a preview request. `interface_version` is "interface".
struct PortalPreviewProgram {
  PortalProgramBackend backend = PortalProgramBackend::metal;
  std::uint32_t interface_version = 0;
  PortalDeclaration declaration;
  PreviewWindow window;
  portal_messages::ProgramCode code;
  friend bool operator==(const PortalPreviewProgram&, const PortalPreviewProgram&) = default;
};
constexpr auto describe(record::Tag<PortalPreviewProgram>) {
  using P = PortalPreviewProgram;
  return record::fields<P>("PortalPreviewProgram", record::required("backend", &P::backend),
                           record::required("interface", &P::interface_version),
                           record::required("declaration", &P::declaration),
                           record::required("window", &P::window),
                           record::required("code", &P::code));
}

// The data of the Portal catalogue event: every catalogue entry in listing order, the Group's
// Portal choice and the user's settings of each Portal by key.
struct PortalCatalogueState {
  std::vector<PortalOption> portals;
  PortalChoice choice;
  std::map<std::string, PortalSettings> settings;
  friend bool operator==(const PortalCatalogueState&, const PortalCatalogueState&) = default;
};
constexpr auto describe(record::Tag<PortalCatalogueState>) {
  return record::fields<PortalCatalogueState>(
      "PortalCatalogueState", record::required("portals", &PortalCatalogueState::portals),
      record::required("choice", &PortalCatalogueState::choice),
      record::required("settings", &PortalCatalogueState::settings));
}

}  // namespace quillmere::ipc
