#include "quillmere/domain/portal_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "quillmere/base/utf8.hpp"

namespace quillmere::domain {

namespace {

bool name_length_ok(std::string_view s) {
  const std::size_t n = base::utf8::char_count(s);
  return n >= 1 && n <= max_palette_name_chars;
}

bool colour_map_bounds_ok(const ColourMap& colors) {
  if (colors.size() > max_colour_slots) return false;
  return std::all_of(colors.begin(), colors.end(), [](const auto& entry) {
    return !entry.first.empty() && entry.first.size() <= max_colour_slot_key_bytes;
  });
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

PaletteError palette_error(PaletteError::Kind kind, std::string name = {}) {
  return PaletteError{kind, std::move(name)};
}

// One colour for each Colour slot, and nothing else.
bool colours_fit(const std::vector<std::string>& slots, const ColourMap& colors) {
  if (slots.size() > max_colour_slots || colors.size() != slots.size()) return false;
  for (const std::string& slot : slots) {
    if (!colors.contains(slot)) return false;
  }
  return std::all_of(colors.begin(), colors.end(), [](const auto& entry) {
    return !entry.first.empty() && entry.first.size() <= max_colour_slot_key_bytes;
  });
}

}  // namespace

bool is_valid_portal_key(std::string_view key) {
  return !key.empty() && key.size() <= max_portal_key_bytes;
}

std::string_view name(PortalChoiceMode mode) { return base::record::name_of(mode); }

std::string text(PortalChoiceError error) {
  switch (error) {
    case PortalChoiceError::InvalidPortalKey:
      return "Invalid Portal key";
    case PortalChoiceError::TooManyFavourites:
      return fmt::format("At most {} Favourites", max_favourites);
  }
  return "Invalid Portal key";
}

bool PortalChoice::is_valid() const {
  if (!is_valid_portal_key(portal) || favourites.size() > max_favourites) return false;
  return std::all_of(favourites.begin(), favourites.end(),
                     [](const std::string& key) { return is_valid_portal_key(key); });
}

std::expected<void, PortalChoiceError> PortalChoice::set_favourite(std::string_view key,
                                                                   bool favourite) {
  if (!is_valid_portal_key(key)) return std::unexpected(PortalChoiceError::InvalidPortalKey);
  const std::string owned(key);
  if (!favourite) {
    favourites.erase(owned);
    return {};
  }
  if (favourites.contains(owned)) return {};
  if (favourites.size() >= max_favourites)
    return std::unexpected(PortalChoiceError::TooManyFavourites);
  favourites.insert(owned);
  return {};
}

bool UserPalette::is_valid() const { return name_length_ok(name) && colour_map_bounds_ok(colors); }

std::string StyleError::text() const {
  switch (kind) {
    case Kind::NoSuchSlider:
      return fmt::format("The Portal has no Style slider \"{}\"", key);
    case Kind::OutOfBounds:
      return fmt::format("The value of the Style slider \"{}\" is outside its bounds", key);
  }
  return {};
}

std::string PaletteError::text() const {
  switch (kind) {
    case Kind::NoSuchPalette:
      return fmt::format("The Portal has no Palette named \"{}\"", name);
    case Kind::DeclaredPalette:
      return "A declared Palette cannot be renamed or removed";
    case Kind::NotDeclared:
      return "Only a declared Palette can be reset";
    case Kind::InvalidName:
      return fmt::format("A Palette name must have 1 to {} characters", max_palette_name_chars);
    case Kind::DuplicateName:
      return fmt::format("The Portal already has a Palette named \"{}\"", name);
    case Kind::ColoursMismatch:
      return "A Palette needs exactly one colour for each Colour slot of the Portal";
    case Kind::TooManyPalettes:
      return "The Portal has as many Palettes as it can keep";
    case Kind::LastEnabled:
      return "At least one Palette stays enabled";
  }
  return {};
}

bool PortalSettings::is_valid() const {
  if (style.size() > max_style_entries) return false;
  for (const auto& [key, value] : style) {
    if (key.size() > max_style_key_bytes) return false;
  }
  if (palette && !name_length_ok(*palette)) return false;
  if (enabled_palettes.size() > max_enabled_palettes) return false;
  for (const std::string& n : enabled_palettes) {
    if (!name_length_ok(n)) return false;
  }
  if (palette_edits.size() > max_palette_edits) return false;
  for (const auto& [n, colors] : palette_edits) {
    if (!name_length_ok(n) || !colour_map_bounds_ok(colors)) return false;
  }
  if (user_palettes.size() > max_user_palettes) return false;
  return std::all_of(user_palettes.begin(), user_palettes.end(),
                     [](const UserPalette& p) { return p.is_valid(); });
}

std::expected<void, StyleError> PortalSettings::apply_style(
    const std::vector<StyleSlider>& sliders, const std::map<std::string, double>& values) {
  for (const auto& [key, value] : values) {
    const auto slider = std::find_if(sliders.begin(), sliders.end(),
                                     [&](const StyleSlider& s) { return s.key == key; });
    if (slider == sliders.end())
      return std::unexpected(StyleError{StyleError::Kind::NoSuchSlider, key});
    if (!std::isfinite(value) || value < slider->min || value > slider->max) {
      return std::unexpected(StyleError{StyleError::Kind::OutOfBounds, key});
    }
  }
  for (const auto& [key, value] : values) style[key] = value;
  return {};
}

std::vector<std::string> PortalSettings::all_palette_names(
    const std::vector<std::string>& declared) const {
  std::vector<std::string> names = declared;
  for (const UserPalette& p : user_palettes) names.push_back(p.name);
  return names;
}

std::vector<std::string> PortalSettings::effective_enabled(
    const std::vector<std::string>& declared) const {
  std::vector<std::string> all = all_palette_names(declared);
  std::vector<std::string> enabled;
  for (const std::string& n : all) {
    if (enabled_palettes.contains(n)) enabled.push_back(n);
  }
  return enabled.empty() ? all : enabled;
}

std::expected<std::string, PaletteError> PortalSettings::check_palette_name(
    std::string_view requested, const std::vector<std::string>& all_names,
    std::optional<std::string_view> current) {
  std::vector<char32_t> chars;
  if (!base::utf8::decode(requested, chars))
    return std::unexpected(palette_error(PaletteError::Kind::InvalidName));
  // Trim by scalar values, then cut the same bytes from the text.
  std::size_t first = 0;
  std::size_t last = chars.size();
  while (first < last && base::utf8::is_white_space(chars[first])) ++first;
  while (last > first && base::utf8::is_white_space(chars[last - 1])) --last;
  auto utf8_len = [](char32_t c) -> std::size_t {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  };
  std::size_t begin_byte = 0;
  for (std::size_t i = 0; i < first; ++i) begin_byte += utf8_len(chars[i]);
  std::size_t byte_count = 0;
  for (std::size_t i = first; i < last; ++i) byte_count += utf8_len(chars[i]);
  const std::size_t count = last - first;
  if (count < 1 || count > max_palette_name_chars) {
    return std::unexpected(palette_error(PaletteError::Kind::InvalidName));
  }
  for (std::size_t i = first; i < last; ++i) {
    const char32_t c = chars[i];
    if (c < 32 || (c >= 127 && c <= 159))
      return std::unexpected(palette_error(PaletteError::Kind::InvalidName));
  }
  std::string trimmed(requested.substr(begin_byte, byte_count));
  if (!(current && *current == trimmed) && contains(all_names, trimmed)) {
    return std::unexpected(palette_error(PaletteError::Kind::DuplicateName, trimmed));
  }
  return trimmed;
}

std::expected<void, PaletteError> PortalSettings::apply_palette_edit(
    const std::vector<std::string>& slots, const std::vector<std::string>& declared,
    const PaletteEdit& edit) {
  using Kind = PaletteError::Kind;
  // Edits work on a copy so that a failure leaves the settings as they were.
  PortalSettings next = *this;
  const std::vector<std::string> all = all_palette_names(declared);
  auto user_palette = [&](std::string_view n) {
    return std::find_if(next.user_palettes.begin(), next.user_palettes.end(),
                        [&](const UserPalette& p) { return p.name == n; });
  };

  const std::optional<PaletteError> failure = std::visit(
      [&](const auto& e) -> std::optional<PaletteError> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, palette_edit::Select>) {
          if (!contains(all, e.name)) return palette_error(Kind::NoSuchPalette, e.name);
          next.palette = e.name;
        } else if constexpr (std::is_same_v<T, palette_edit::SetRandom>) {
          next.random_palettes = e.value;
        } else if constexpr (std::is_same_v<T, palette_edit::SetEnabled>) {
          if (!contains(all, e.palette)) return palette_error(Kind::NoSuchPalette, e.palette);
          const std::vector<std::string> effective = effective_enabled(declared);
          std::set<std::string> enabled(effective.begin(), effective.end());
          if (e.enabled) {
            enabled.insert(e.palette);
          } else {
            enabled.erase(e.palette);
          }
          if (enabled.empty()) return palette_error(Kind::LastEnabled);
          const bool holds_all = std::all_of(
              all.begin(), all.end(), [&](const std::string& n) { return enabled.contains(n); });
          if (holds_all) {
            next.enabled_palettes.clear();
          } else if (enabled.size() > max_enabled_palettes) {
            return palette_error(Kind::TooManyPalettes);
          } else {
            next.enabled_palettes = std::move(enabled);
          }
        } else if constexpr (std::is_same_v<T, palette_edit::SetColors>) {
          if (!colours_fit(slots, e.colors)) return palette_error(Kind::ColoursMismatch);
          if (contains(declared, e.palette)) {
            if (!next.palette_edits.contains(e.palette) &&
                next.palette_edits.size() >= max_palette_edits) {
              return palette_error(Kind::TooManyPalettes);
            }
            next.palette_edits[e.palette] = e.colors;
          } else if (auto p = user_palette(e.palette); p != next.user_palettes.end()) {
            p->colors = e.colors;
          } else {
            return palette_error(Kind::NoSuchPalette, e.palette);
          }
        } else if constexpr (std::is_same_v<T, palette_edit::Reset>) {
          if (contains(declared, e.name)) {
            next.palette_edits.erase(e.name);
          } else if (user_palette(e.name) != next.user_palettes.end()) {
            return palette_error(Kind::NotDeclared);
          } else {
            return palette_error(Kind::NoSuchPalette, e.name);
          }
        } else if constexpr (std::is_same_v<T, palette_edit::Add>) {
          auto checked = check_palette_name(e.name, all, std::nullopt);
          if (!checked) return checked.error();
          if (!colours_fit(slots, e.colors)) return palette_error(Kind::ColoursMismatch);
          if (next.user_palettes.size() >= max_user_palettes ||
              next.enabled_palettes.size() >= max_enabled_palettes) {
            return palette_error(Kind::TooManyPalettes);
          }
          if (!next.enabled_palettes.empty()) next.enabled_palettes.insert(*checked);
          next.user_palettes.push_back(UserPalette{std::move(*checked), e.colors});
        } else if constexpr (std::is_same_v<T, palette_edit::Rename>) {
          if (contains(declared, e.palette)) return palette_error(Kind::DeclaredPalette);
          auto p = user_palette(e.palette);
          if (p == next.user_palettes.end()) return palette_error(Kind::NoSuchPalette, e.palette);
          auto checked = check_palette_name(e.name, all, std::string_view(e.palette));
          if (!checked) return checked.error();
          p->name = *checked;
          if (next.palette == e.palette) next.palette = *checked;
          if (next.enabled_palettes.erase(e.palette) > 0) next.enabled_palettes.insert(*checked);
        } else if constexpr (std::is_same_v<T, palette_edit::Remove>) {
          if (contains(declared, e.name)) return palette_error(Kind::DeclaredPalette);
          auto p = user_palette(e.name);
          if (p == next.user_palettes.end()) return palette_error(Kind::NoSuchPalette, e.name);
          next.user_palettes.erase(p);
          next.enabled_palettes.erase(e.name);
          if (next.palette == e.name) next.palette.reset();
        }
        return std::nullopt;
      },
      edit);
  if (failure) return std::unexpected(*failure);
  *this = std::move(next);
  return {};
}

}  // namespace quillmere::domain
