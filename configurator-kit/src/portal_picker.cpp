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
  if (!state_) return;
  const SharedList<Text> favourites =
      state_->choice ? state_->choice->favourites : SharedList<Text>();
  for (const auto& option : state_->portals.items()) {
    if (!option.in_use || !option.usable || !option.declaration) continue;
    entries_.push_back(PickerPortal{option.key, option.name ? option.name : option.key,
                                    option.version, option.source, *option.declaration,
                                    contains_text(favourites, option.key)});
  }
}

std::vector<PickerPortal> PortalPicker::favourites() const {
  std::vector<PickerPortal> out;
  for (const auto& e : entries_) {
    if (e.favourite) out.push_back(e);
  }
  return out;
}

std::pair<std::vector<PickerPortal>, std::vector<PickerPortal>> PortalPicker::sections(
    std::string_view search) const {
  const std::string_view wanted = trim(search);
  std::pair<std::vector<PickerPortal>, std::vector<PickerPortal>> out;
  for (const auto& e : entries_) {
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

  // A Portal without settings of its own has the default ones: nothing set.
  PortalSettings settings;
  if (state_) {
    if (const PortalSettings* own = state_->settings.find(entry.key.value_or(""))) settings = *own;
  }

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
  bool random = false;
  if (state_) {
    if (const PortalSettings* own = state_->settings.find(entry.key.value_or("")))
      random = own->random_palettes;
  }
  if (random) {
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

}  // namespace quillmere::configurator_kit
