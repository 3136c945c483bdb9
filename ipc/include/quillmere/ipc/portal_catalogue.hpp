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
#include "quillmere/domain/portal_timing.hpp"
#include "quillmere/protocol/portal_messages.hpp"

namespace quillmere::ipc {

// Where a package file was found: the folder beside the program, or the data folder.
enum class PortalPackageSource : std::uint8_t { built_in = 0, user = 1 };
constexpr auto describe(base::record::Tag<PortalPackageSource>) {
  return base::record::enumeration<PortalPackageSource>(
      base::record::unit("built_in", PortalPackageSource::built_in),
      base::record::unit("user", PortalPackageSource::user));
}

// The kind of program a preview carries: `glsl` is the package's GLSL source, which the Linux
// build's devices (OpenGL ES 3 on Mesa) compile where the Windows build runs the Direct3D one.
enum class PortalProgramBackend : std::uint8_t { metal = 0, d3d11 = 1, glsl = 2 };
constexpr auto describe(base::record::Tag<PortalProgramBackend>) {
  return base::record::enumeration<PortalProgramBackend>(
      base::record::unit("metal", PortalProgramBackend::metal),
      base::record::unit("d3d11", PortalProgramBackend::d3d11),
      base::record::unit("glsl", PortalProgramBackend::glsl));
}

// The easing curve of a phase as the Configurator names it.
enum class PreviewCurve : std::uint8_t { linear = 0, ease_in = 1, ease_out = 2, smooth = 3 };
constexpr auto describe(base::record::Tag<PreviewCurve>) {
  return base::record::enumeration<PreviewCurve>(
      base::record::unit("linear", PreviewCurve::linear),
      base::record::unit("ease_in", PreviewCurve::ease_in),
      base::record::unit("ease_out", PreviewCurve::ease_out),
      base::record::unit("smooth", PreviewCurve::smooth));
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
constexpr auto describe(base::record::Tag<PortalSlider>) {
  using S = PortalSlider;
  return base::record::fields<S>(
      "PortalSlider", base::record::required("key", &S::key),
      base::record::required("label", &S::label), base::record::required("unit", &S::unit),
      base::record::required("min", &S::min), base::record::required("max", &S::max),
      base::record::required("default", &S::default_value));
}

struct PortalSlot {
  std::string key;
  std::string label;
  friend bool operator==(const PortalSlot&, const PortalSlot&) = default;
};
constexpr auto describe(base::record::Tag<PortalSlot>) {
  return base::record::fields<PortalSlot>("PortalSlot",
                                          base::record::required("key", &PortalSlot::key),
                                          base::record::required("label", &PortalSlot::label));
}

struct DeclaredPalette {
  std::string name;
  domain::ColourMap colors;
  friend bool operator==(const DeclaredPalette&, const DeclaredPalette&) = default;
};
constexpr auto describe(base::record::Tag<DeclaredPalette>) {
  return base::record::fields<DeclaredPalette>(
      "DeclaredPalette", base::record::required("name", &DeclaredPalette::name),
      base::record::required("colors", &DeclaredPalette::colors));
}

// What the Configurator needs of a package's declaration.
struct PortalDeclaration {
  std::vector<PortalSlider> style;
  std::vector<PortalSlot> slots;
  std::vector<DeclaredPalette> palettes;
  friend bool operator==(const PortalDeclaration&, const PortalDeclaration&) = default;
};
constexpr auto describe(base::record::Tag<PortalDeclaration>) {
  using D = PortalDeclaration;
  return base::record::fields<D>("PortalDeclaration", base::record::required("style", &D::style),
                                 base::record::required("slots", &D::slots),
                                 base::record::required("palettes", &D::palettes));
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
constexpr auto describe(base::record::Tag<PortalOption>) {
  using O = PortalOption;
  return base::record::fields<O>(
      "PortalOption", base::record::required("key", &O::key),
      base::record::optional("name", &O::name), base::record::optional("version", &O::version),
      base::record::optional("interface", &O::interface_version),
      base::record::required("source", &O::source), base::record::required("usable", &O::usable),
      base::record::required("in_use", &O::in_use),
      base::record::optional("skipped_reason", &O::skipped_reason),
      base::record::required("newer_builtin", &O::newer_builtin),
      base::record::optional("declaration", &O::declaration));
}

// One curve per phase, in phase order.
struct PreviewCurves {
#define QUILLMERE_PREVIEW_CURVE(field, key) PreviewCurve field = PreviewCurve::linear;
  QUILLMERE_WINDOW_PHASES(QUILLMERE_PREVIEW_CURVE)
#undef QUILLMERE_PREVIEW_CURVE
  friend bool operator==(const PreviewCurves&, const PreviewCurves&) = default;
};
constexpr auto describe(base::record::Tag<PreviewCurves>) {
  using R = PreviewCurves;
  return base::record::fields<R>(
      "PreviewCurves" QUILLMERE_WINDOW_PHASES(QUILLMERE_WINDOW_PHASE_REQUIRED));
}

// A Portal's window and phase timing in force, with the flash frame's factors.
struct PreviewWindow {
  double depth = 0.0;
  double span = 0.0;
#define QUILLMERE_PREVIEW_DURATION(field, key) double field = 0.0;
  QUILLMERE_WINDOW_PHASES(QUILLMERE_PREVIEW_DURATION)
#undef QUILLMERE_PREVIEW_DURATION
  PreviewCurves curves;
  double flash_depth = 1.0;
  double flash_span = 1.0;
  friend bool operator==(const PreviewWindow&, const PreviewWindow&) = default;
};
constexpr auto describe(base::record::Tag<PreviewWindow>) {
  using R = PreviewWindow;
  return base::record::fields<R>("PreviewWindow", base::record::required("depth", &R::depth),
                                 base::record::required("span", &R::span)
                                     QUILLMERE_WINDOW_PHASES(QUILLMERE_WINDOW_PHASE_REQUIRED),
                                 base::record::required("curves", &R::curves),
                                 base::record::required("flash_depth", &R::flash_depth),
                                 base::record::required("flash_span", &R::flash_span));
}

// The data of the answer to a preview request. `interface_version` is "interface".
struct PortalPreviewProgram {
  PortalProgramBackend backend = PortalProgramBackend::metal;
  std::uint32_t interface_version = 0;
  PortalDeclaration declaration;
  PreviewWindow window;
  protocol::portal_messages::ProgramCode code;
  friend bool operator==(const PortalPreviewProgram&, const PortalPreviewProgram&) = default;
};
constexpr auto describe(base::record::Tag<PortalPreviewProgram>) {
  using P = PortalPreviewProgram;
  return base::record::fields<P>(
      "PortalPreviewProgram", base::record::required("backend", &P::backend),
      base::record::required("interface", &P::interface_version),
      base::record::required("declaration", &P::declaration),
      base::record::required("window", &P::window), base::record::required("code", &P::code));
}

// The data of the Portal catalogue event: every catalogue entry in listing order, the Group's
// Portal choice and the user's settings of each Portal by key.
struct PortalCatalogueState {
  std::vector<PortalOption> portals;
  domain::PortalChoice choice;
  std::map<std::string, domain::PortalSettings> settings;
  friend bool operator==(const PortalCatalogueState&, const PortalCatalogueState&) = default;
};
constexpr auto describe(base::record::Tag<PortalCatalogueState>) {
  return base::record::fields<PortalCatalogueState>(
      "PortalCatalogueState", base::record::required("portals", &PortalCatalogueState::portals),
      base::record::required("choice", &PortalCatalogueState::choice),
      base::record::required("settings", &PortalCatalogueState::settings));
}

}  // namespace quillmere::ipc
