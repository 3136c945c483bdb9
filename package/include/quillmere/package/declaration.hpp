#pragma once
// A Portal package's declaration ("portal.yaml"): what the Portal is called, the program
// interface it was built for, its Style sliders, colour slots and Palettes, its timing overrides,
// opt-ins and platforms; the rules a declaration must meet, and the values in force derived from
// it for drawing.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/base/json_fwd.hpp"
#include "quillmere/domain/portal_settings.hpp"
#include "quillmere/domain/portal_timing.hpp"
#include "quillmere/package/version.hpp"
#include "quillmere/protocol/portal_messages.hpp"

namespace quillmere::package {

// Limits of a declaration.
inline constexpr std::size_t max_style_sliders = 32;
inline constexpr std::size_t max_slots = 16;
inline constexpr std::size_t max_palettes = 16;
inline constexpr std::size_t max_uniform_key_bytes = 64;
inline constexpr std::size_t max_label_bytes = 96;
inline constexpr std::size_t max_unit_bytes = 16;
inline constexpr std::size_t max_palette_name_chars = 32;

// The oldest OS versions this build runs on; a package may not ask for less.
inline constexpr std::uint32_t app_minimum_macos[] = {14, 0};
inline constexpr std::uint32_t app_minimum_windows[] = {10, 0, 22000};

// The opt-ins a program may list.
inline constexpr std::string_view opt_in_names[] = {"P_LAYERED",  "P_OWN_FADE",   "P_OWN_ENDS",
                                                    "P_RECEDING", "P_NO_STRETCH", "P_OWN_PORTAL"};

struct Slider {
  std::string key;
  std::string label;
  double min = 0.0;
  double max = 0.0;
  std::string unit;
  double default_value = 0.0;  // "default"
  friend bool operator==(const Slider&, const Slider&) = default;
};

struct Slot {
  std::string key;
  std::string label;
  friend bool operator==(const Slot&, const Slot&) = default;
};

struct Palette {
  std::string name;
  domain::ColourMap colors;
  friend bool operator==(const Palette&, const Palette&) = default;
};

// A curve as portal.yaml names it ("linear", "ease-in", "ease-out", "smooth"); the values are the
// renderer's `Curve`.
enum class DeclaredCurve : std::uint8_t { linear = 0, ease_in = 1, ease_out = 2, smooth = 3 };

// Overrides of the built-in timing window (portal.yaml's `window`); durations in milliseconds.
struct DeclaredWindow {
  std::optional<double> depth;
  std::optional<double> span;
#define QUILLMERE_DECLARED_DURATION(field, key) std::optional<double> field;
  QUILLMERE_WINDOW_PHASES(QUILLMERE_DECLARED_DURATION)
#undef QUILLMERE_DECLARED_DURATION
  std::map<std::string, DeclaredCurve> curves;  // phase key as written in portal.yaml
  friend bool operator==(const DeclaredWindow&, const DeclaredWindow&) = default;
};

// Overrides of the built-in flash frame (portal.yaml's `flashFrame`).
struct DeclaredFlashFrame {
  std::optional<double> depth;
  std::optional<double> span;
  friend bool operator==(const DeclaredFlashFrame&, const DeclaredFlashFrame&) = default;
};

using Platforms = std::map<TargetPlatform, PlatformTarget>;

// Why a declaration cannot be used.
struct DeclarationError {
  enum class Kind : std::uint8_t { NotYaml, UnsupportedInterface, Invalid };
  Kind kind = Kind::Invalid;
  // NotYaml: the YAML reader's message; UnsupportedInterface: the number found, as text;
  // Invalid: the whole text.
  std::string detail;
  friend bool operator==(const DeclarationError&, const DeclarationError&) = default;
};
// "not valid YAML: {}", "unsupported interface version {}; this build reads interface 2", or
// the Invalid text itself.
std::string text(const DeclarationError& error);

// A validated declaration. `interface_version` is portal.yaml's `interface`.
struct Declaration {
  std::string name;
  SemVer version;
  std::uint32_t interface_version = 0;
  std::int64_t order = 0;
  std::vector<Slider> style;
  std::vector<Slot> slots;
  std::vector<Palette> palettes;
  std::optional<DeclaredWindow> window;
  std::optional<DeclaredFlashFrame> flash_frame;
  std::vector<std::string> opt_ins;
  std::optional<Platforms> platforms;

  friend bool operator==(const Declaration&, const Declaration&) = default;

  // The typed reading of a value tree, then every rule; the first failure is returned.
  [[nodiscard]] static std::expected<Declaration, DeclarationError> from_value(
      const base::json::HeldValue& tree);
  // The rules alone, in their order: nothing when the declaration meets them all.
  std::optional<std::string> check() const;
  std::optional<std::string> check_palettes() const;
  std::optional<std::string> check_platforms() const;
  std::optional<std::string> check_window() const;

  // The values in force.
  domain::Window effective_window() const;
  // The declared flash-frame factors, each 1 where the declaration leaves it out.
  protocol::portal_messages::FlashFrame effective_flash_frame() const;
  // One value per slider, in slider order: the setting clamped to the slider's range when it is
  // finite, else the slider's default.
  std::vector<double> style_values(const std::map<std::string, double>& style) const;
  // The unit of each slider, in slider order.
  std::vector<std::string> style_units() const;
  // One colour per slot, in slot order, from the palette of that name or else the first one.
  std::vector<domain::Colour> palette_colors(std::optional<std::string_view> palette = {}) const;
};

// The built-in timing window that a declaration's `window` overrides field by field.
domain::Window builtin_window();

// Passes unless the tree is a mapping whose `interface` is a number other than the unsigned 2.
[[nodiscard]] std::expected<void, DeclarationError> check_interface(
    const base::json::HeldValue& tree);

// A Portal key, slider key or slot key: an ASCII letter, then only ASCII letters and digits.
bool is_identifier(std::string_view key);

}  // namespace quillmere::package
