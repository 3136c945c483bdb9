// The Portal page's view of the catalogue: search, favourites, palettes and the colour picker.

#include "quillmere/configurator_kit/portal_picker.hpp"

#include <algorithm>
#include <string>

#include "text_match.hpp"

namespace quillmere::configurator_kit {

namespace {

std::string_view trim(std::string_view t) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  return t;
}

bool contains_text(const SharedList<Text>& list, const Text& text) {
  const auto items = list.items();
  return std::find(items.begin(), items.end(), text) != items.end();
}

const Colour* colour_of(const ColourMap& colours, const Text& slot) {
  return colours.find(slot.value_or(""));
}

// The colour of every slot: the palette's own, else the first declared palette's, else black.
std::vector<Colour> slot_colours(const std::vector<Text>& slots, const ColourMap& colours,
                                 const DeclaredPalette* first) {
  std::vector<Colour> out;
  out.reserve(slots.size());
  for (const auto& slot : slots) {
    const Colour* c = colour_of(colours, slot);
    if (!c && first) c = colour_of(first->colors, slot);
    out.push_back(c ? *c : Colour{0, 0, 0});
  }
  return out;
}

}  // namespace

bool operator==(const PickerPalette& a, const PickerPalette& b) {
  return a.name == b.name && a.declared == b.declared && a.edited == b.edited &&
         a.enabled == b.enabled && a.selected == b.selected &&
         PortalPicker::same_colors(a.colors, b.colors);
}

PortalPicker::PortalPicker(std::optional<PortalCatalogueState> state) : state_(std::move(state)) {
  choice_.mode = PortalChoiceMode::Same;
  choice_.portal = "spiral";
  if (!state_) return;
  if (state_->choice) choice_ = *state_->choice;
  for (const auto& option : state_->portals.items()) {
    if (!option.in_use || !option.usable || !option.declaration) continue;
    portals_.push_back(PickerPortal{option.key, option.name ? option.name : option.key,
                                    option.version, option.source, *option.declaration,
                                    contains_text(choice_.favourites, option.key)});
  }
  state_kind_ = portals_.empty() ? PickerState::Empty : PickerState::Ready;
}

std::optional<PickerPortal> PortalPicker::selected() const {
  for (const auto& p : portals_) {
    if (p.key == choice_.portal) return p;
  }
  return std::nullopt;
}

bool PortalPicker::choice_missing() const {
  return state_kind_ == PickerState::Ready && !selected();
}

std::vector<PickerPortal> PortalPicker::favourites() const {
  std::vector<PickerPortal> out;
  for (const auto& e : portals_) {
    if (e.favourite) out.push_back(e);
  }
  return out;
}

bool PortalPicker::pool_is_empty() const {
  return state_kind_ == PickerState::Ready && choice_.mode == PortalChoiceMode::RandomFavourite &&
         std::none_of(portals_.begin(), portals_.end(),
                      [](const PickerPortal& p) { return p.favourite; });
}

bool PortalPicker::in_pool(std::string_view key) const {
  switch (choice_.mode) {
    case PortalChoiceMode::Same:
      return choice_.portal && *choice_.portal == key;
    case PortalChoiceMode::RandomFavourite:
      return contains_text(choice_.favourites, std::string(key));
    case PortalChoiceMode::RandomAll:
      return true;
  }
  return false;
}

const PortalSettings& PortalPicker::settings_of(std::string_view key) const {
  static const PortalSettings defaults;
  if (state_) {
    if (const PortalSettings* own = state_->settings.find(key)) return *own;
  }
  return defaults;
}

bool PortalPicker::random_palettes(const PickerPortal& entry) const {
  return settings_of(entry.key.value_or("")).random_palettes;
}

std::vector<PickerSlider> PortalPicker::style(const PickerPortal& entry) const {
  const SharedMap<double>& stored = settings_of(entry.key.value_or("")).style;
  std::vector<PickerSlider> out;
  for (const auto& slider : entry.declaration.style.items()) {
    double value = slider.default_value;
    if (const double* v = stored.find(slider.key.value_or(""))) {
      value = *v;
      if (value < slider.min) value = slider.min;
      if (value > slider.max) value = slider.max;
    }
    out.push_back(PickerSlider{slider, value});
  }
  return out;
}

std::vector<NewerBuiltin> PortalPicker::newer_builtins(
    const std::optional<PortalCatalogueState>& state) {
  std::vector<NewerBuiltin> out;
  if (!state) return out;
  const auto options = state->portals.items();
  for (const auto& option : options) {
    if (!option.newer_builtin) continue;
    Text built_in;
    for (const auto& other : options) {
      if (other.key == option.key && other.source == PortalPackageSource::BuiltIn) {
        built_in = other.version;
        break;
      }
    }
    out.push_back(
        NewerBuiltin{option.key, option.name ? option.name : option.key, option.version, built_in});
  }
  return out;
}

std::vector<SkippedPackage> PortalPicker::skipped(
    const std::optional<PortalCatalogueState>& state) {
  std::vector<SkippedPackage> out;
  if (!state) return out;
  for (const auto& option : state->portals.items()) {
    if (!option.skipped_reason) continue;
    out.push_back(SkippedPackage{option.key, option.name ? option.name : option.key, option.source,
                                 option.skipped_reason});
  }
  return out;
}

std::pair<std::vector<PickerPortal>, std::vector<PickerPortal>> PortalPicker::sections(
    std::string_view search) const {
  const std::string_view wanted = trim(search);
  std::pair<std::vector<PickerPortal>, std::vector<PickerPortal>> out;
  for (const auto& e : portals_) {
    if (!wanted.empty() && !contains_ignoring_case_and_marks(e.name.value_or(""), wanted)) continue;
    (e.favourite ? out.first : out.second).push_back(e);
  }
  return out;
}

std::vector<PickerPalette> PortalPicker::palettes(const PickerPortal& entry) const {
  std::vector<Text> slots;
  for (const auto& slot : entry.declaration.slots.items()) slots.push_back(slot.key);
  const auto declared = entry.declaration.palettes.items();
  const DeclaredPalette* first = declared.empty() ? nullptr : &declared.front();

  const PortalSettings& settings = settings_of(entry.key.value_or(""));

  std::vector<PickerPalette> rows;
  for (const auto& palette : declared) {
    PickerPalette row;
    row.name = palette.name;
    row.declared = true;
    const std::vector<Colour> own = slot_colours(slots, palette.colors, first);
    row.colors = own;
    if (const ColourMap* edits = settings.palette_edits.find(palette.name.value_or(""))) {
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (const Colour* c = colour_of(*edits, slots[i])) row.colors[i] = *c;
      }
    }
    row.edited = !same_colors(row.colors, own);
    rows.push_back(std::move(row));
  }
  for (const auto& palette : settings.user_palettes.items()) {
    PickerPalette row;
    row.name = palette.name;
    row.colors = slot_colours(slots, palette.colors, first);
    rows.push_back(std::move(row));
  }

  auto is_row = [&rows](const Text& name) {
    return std::any_of(rows.begin(), rows.end(),
                       [&](const PickerPalette& r) { return r.name == name; });
  };
  std::vector<Text> enabled;
  for (const auto& name : settings.enabled_palettes.items()) {
    if (is_row(name)) enabled.push_back(name);
  }
  std::optional<Text> selected;
  if (settings.palette && is_row(settings.palette)) {
    selected = settings.palette;
  } else if (!rows.empty()) {
    selected = rows.front().name;
  }
  for (auto& row : rows) {
    row.enabled =
        enabled.empty() || std::find(enabled.begin(), enabled.end(), row.name) != enabled.end();
    row.selected = selected && *selected == row.name;
  }
  return rows;
}

std::optional<PickerPalette> PortalPicker::stage_palette(const PickerPortal& entry,
                                                         std::int64_t stage) const {
  const std::vector<PickerPalette> rows = palettes(entry);
  if (random_palettes(entry)) {
    std::vector<const PickerPalette*> on;
    for (const auto& row : rows) {
      if (row.enabled) on.push_back(&row);
    }
    if (on.empty()) return rows.empty() ? std::nullopt : std::optional(rows.front());
    const auto n = static_cast<std::int64_t>(on.size());
    return *on[static_cast<std::size_t>(((stage % n) + n) % n)];
  }
  for (const auto& row : rows) {
    if (row.selected) return row;
  }
  return std::nullopt;
}

bool PortalPicker::same_colors(const std::vector<Colour>& a, const std::vector<Colour>& b) {
  return a == b;
}

void ColorPickerSync::show(const Colour& colour) { remembered_.assign(1, colour); }

bool ColorPickerSync::pick(const Colour& colour) {
  if (!remembered_.empty() && remembered_.back() == colour) return false;
  remembered_.push_back(colour);
  while (remembered_.size() > capacity) remembered_.pop_front();
  return true;
}

bool ColorPickerSync::needs_showing(const Colour& colour) {
  if (std::find(remembered_.begin(), remembered_.end(), colour) != remembered_.end()) return false;
  remembered_.assign(1, colour);
  return true;
}

Bounds ColorFlyoutPlacement::frame(double width, double height, const Bounds& panel,
                                   const Bounds& stage, const Bounds& window) {
  const double m = margin;
  const double top0 = std::max(stage.bottom + m, window.top);
  const double h = std::max(0.0, std::min(height, window.bottom - m - top0));
  double top = std::max(top0, panel.top);
  if (top + h > window.bottom - m) top = std::max(top0, window.bottom - m - h);
  const auto fits = [&](double x) { return x >= window.left && x + width <= window.right; };
  double x = panel.left - m - width;
  if (!fits(x)) {
    x = panel.right + m;
    if (!fits(x)) x = std::max(window.left, std::min(panel.left - m - width, window.right - width));
  }
  return Bounds{x, top, x + width, top + h};
}

}  // namespace quillmere::configurator_kit
