#pragma once
// The Group's Portal choice and the user's settings of each Portal, with the rules every change
// of them must pass.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmere/base/record.hpp"

namespace quillmere::domain {

// Red, green, blue.
using Colour = std::array<std::uint8_t, 3>;
// Colour slot key -> colour, ordered by key bytes.
using ColourMap = std::map<std::string, Colour>;

// Bounds of the records (shared by the rules and the validity checks).
inline constexpr std::size_t max_portal_key_bytes = 64;
inline constexpr std::size_t max_favourites = 256;
inline constexpr std::size_t max_style_entries = 256;
inline constexpr std::size_t max_style_key_bytes = 64;
inline constexpr std::size_t max_palette_name_chars = 32;
inline constexpr std::size_t max_enabled_palettes = 64;
inline constexpr std::size_t max_palette_edits = 32;
inline constexpr std::size_t max_user_palettes = 32;
inline constexpr std::size_t max_colour_slots = 16;
inline constexpr std::size_t max_colour_slot_key_bytes = 64;

// True when the key has 1 to 64 bytes.
bool is_valid_portal_key(std::string_view key);

enum class PortalChoiceMode : std::uint8_t { same = 0, random_favourite = 1, random_all = 2 };
std::string_view name(PortalChoiceMode mode);
constexpr auto describe(base::record::Tag<PortalChoiceMode>) {
  return base::record::enumeration<PortalChoiceMode>(
      base::record::unit("same", PortalChoiceMode::same),
      base::record::unit("random_favourite", PortalChoiceMode::random_favourite),
      base::record::unit("random_all", PortalChoiceMode::random_all));
}

enum class PortalChoiceError : std::uint8_t { InvalidPortalKey, TooManyFavourites };
// "Invalid Portal key", "At most 256 Favourites"
std::string text(PortalChoiceError error);

// Which Portal plays at a crossing. A default-built choice is the default choice.
struct PortalChoice {
  PortalChoiceMode mode = PortalChoiceMode::same;
  std::string portal = "spiral";
  std::set<std::string> favourites;

  bool operator==(const PortalChoice&) const = default;

  static PortalChoice default_choice() { return PortalChoice{}; }
  bool is_valid() const;
  // Sets or clears one Favourite; on failure nothing changes.
  [[nodiscard]] std::expected<void, PortalChoiceError> set_favourite(std::string_view key,
                                                                     bool favourite);
};
constexpr auto describe(base::record::Tag<PortalChoice>) {
  return base::record::fields<PortalChoice>(
      "PortalChoice", base::record::required("mode", &PortalChoice::mode),
      base::record::required("portal", &PortalChoice::portal),
      base::record::required("favourites", &PortalChoice::favourites));
}

struct UserPalette {
  std::string name;
  ColourMap colors;

  bool operator==(const UserPalette&) const = default;
  bool is_valid() const;
};
constexpr auto describe(base::record::Tag<UserPalette>) {
  return base::record::fields<UserPalette>("UserPalette",
                                           base::record::required("name", &UserPalette::name),
                                           base::record::required("colors", &UserPalette::colors));
}

// One Style slider of a Portal's declaration.
struct StyleSlider {
  std::string key;
  double min = 0.0;
  double max = 0.0;
};

struct StyleError {
  enum class Kind : std::uint8_t { NoSuchSlider = 0, OutOfBounds = 1 };
  Kind kind = Kind::NoSuchSlider;
  std::string key;
  bool operator==(const StyleError&) const = default;
  // "The Portal has no Style slider \"{}\"", "The value of the Style slider \"{}\" is outside
  // its bounds"
  std::string text() const;
};

struct PaletteError {
  enum class Kind : std::uint8_t {
    NoSuchPalette = 0,    // names the Palette
    DeclaredPalette = 1,  // a declared Palette cannot be renamed or removed
    NotDeclared = 2,      // only a declared Palette can be reset
    InvalidName = 3,
    DuplicateName = 4,  // names the (trimmed) Palette name
    ColoursMismatch = 5,
    TooManyPalettes = 6,
    LastEnabled = 7,
  };
  Kind kind = Kind::NoSuchPalette;
  std::string name;  // for NoSuchPalette and DuplicateName
  bool operator==(const PaletteError&) const = default;
  std::string text() const;
};

// The eight edits of a Portal's Palettes, in variant-index order. Those that carry one value
// carry it bare in JSON; the others are objects of their fields.
namespace palette_edit {
struct Select {
  std::string name;
  bool operator==(const Select&) const = default;
};
constexpr auto describe(base::record::Tag<Select>) {
  return base::record::fields<Select>("Select", base::record::required("name", &Select::name))
      .transparent();
}
struct SetRandom {
  bool value = false;
  bool operator==(const SetRandom&) const = default;
};
constexpr auto describe(base::record::Tag<SetRandom>) {
  return base::record::fields<SetRandom>("SetRandom",
                                         base::record::required("value", &SetRandom::value))
      .transparent();
}
struct SetEnabled {
  std::string palette;
  bool enabled = false;
  bool operator==(const SetEnabled&) const = default;
};
constexpr auto describe(base::record::Tag<SetEnabled>) {
  return base::record::fields<SetEnabled>("SetEnabled",
                                          base::record::required("palette", &SetEnabled::palette),
                                          base::record::required("enabled", &SetEnabled::enabled))
      .object_only()
      .expecting("struct variant PaletteEdit::SetEnabled");
}
struct SetColors {
  std::string palette;
  ColourMap colors;
  bool operator==(const SetColors&) const = default;
};
constexpr auto describe(base::record::Tag<SetColors>) {
  return base::record::fields<SetColors>("SetColors",
                                         base::record::required("palette", &SetColors::palette),
                                         base::record::required("colors", &SetColors::colors))
      .object_only()
      .expecting("struct variant PaletteEdit::SetColors");
}
struct Reset {
  std::string name;
  bool operator==(const Reset&) const = default;
};
constexpr auto describe(base::record::Tag<Reset>) {
  return base::record::fields<Reset>("Reset", base::record::required("name", &Reset::name))
      .transparent();
}
struct Add {
  std::string name;
  ColourMap colors;
  bool operator==(const Add&) const = default;
};
constexpr auto describe(base::record::Tag<Add>) {
  return base::record::fields<Add>("Add", base::record::required("name", &Add::name),
                                   base::record::required("colors", &Add::colors))
      .object_only()
      .expecting("struct variant PaletteEdit::Add");
}
struct Rename {
  std::string palette;
  std::string name;
  bool operator==(const Rename&) const = default;
};
constexpr auto describe(base::record::Tag<Rename>) {
  return base::record::fields<Rename>("Rename", base::record::required("palette", &Rename::palette),
                                      base::record::required("name", &Rename::name))
      .object_only()
      .expecting("struct variant PaletteEdit::Rename");
}
struct Remove {
  std::string name;
  bool operator==(const Remove&) const = default;
};
constexpr auto describe(base::record::Tag<Remove>) {
  return base::record::fields<Remove>("Remove", base::record::required("name", &Remove::name))
      .transparent();
}
}  // namespace palette_edit

using PaletteEdit =
    std::variant<palette_edit::Select, palette_edit::SetRandom, palette_edit::SetEnabled,
                 palette_edit::SetColors, palette_edit::Reset, palette_edit::Add,
                 palette_edit::Rename, palette_edit::Remove>;
namespace palette_edit {
// {"type":"Select","data":"Warm"}
constexpr auto describe(base::record::Tag<PaletteEdit>) {
  return base::record::sum<PaletteEdit>(base::record::adjacently_tagged("PaletteEdit"));
}
}  // namespace palette_edit

// The user's settings of one Portal.
struct PortalSettings {
  std::map<std::string, double> style;
  std::optional<std::string> palette;
  bool random_palettes = false;
  std::set<std::string> enabled_palettes;
  std::map<std::string, ColourMap> palette_edits;
  std::vector<UserPalette> user_palettes;

  bool operator==(const PortalSettings&) const = default;

  // The stored bounds of the record (entry counts and name lengths).
  bool is_valid() const;

  // Writes the requested Style values when every one names a slider and lies within its
  // bounds; on failure nothing changes.
  [[nodiscard]] std::expected<void, StyleError> apply_style(
      const std::vector<StyleSlider>& sliders, const std::map<std::string, double>& values);

  // Applies one Palette edit against the Portal's declared Colour slots and Palettes; on failure
  // nothing changes.
  [[nodiscard]] std::expected<void, PaletteError> apply_palette_edit(
      const std::vector<std::string>& slots, const std::vector<std::string>& declared_palettes,
      const PaletteEdit& edit);

  // The trimmed name to store, or InvalidName / DuplicateName. `current` is the Palette's own
  // name when renaming (keeping it is no duplicate).
  [[nodiscard]] static std::expected<std::string, PaletteError> check_palette_name(
      std::string_view requested, const std::vector<std::string>& all_names,
      std::optional<std::string_view> current);

  // Declared Palette names followed by the user Palettes' names.
  std::vector<std::string> all_palette_names(const std::vector<std::string>& declared) const;
  // The Palettes that take part in the random choice.
  std::vector<std::string> effective_enabled(const std::vector<std::string>& declared) const;
};
constexpr auto describe(base::record::Tag<PortalSettings>) {
  return base::record::fields<PortalSettings>(
      "PortalSettings", base::record::required("style", &PortalSettings::style),
      base::record::optional("palette", &PortalSettings::palette),
      base::record::required("random_palettes", &PortalSettings::random_palettes),
      base::record::required("enabled_palettes", &PortalSettings::enabled_palettes),
      base::record::required("palette_edits", &PortalSettings::palette_edits),
      base::record::required("user_palettes", &PortalSettings::user_palettes));
}

}  // namespace quillmere::domain
