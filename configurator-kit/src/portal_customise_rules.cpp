// The Portal page's customise panel and footer: slider texts, rebuild signatures, notices.

#include "quillmere/configurator_kit/portal_customise_rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "quillmere/configurator_kit/portal_picker_model.hpp"

namespace quillmere::configurator_kit {

SliderRange SliderRange::of(const PortalSlider& slider) {
  SliderRange r;
  r.minimum = slider.min;
  // NaN stays NaN, as comparing with it would otherwise hide it.
  const double floor = slider.min + 0.000000001;
  r.maximum =
      std::isnan(slider.min) || std::isnan(slider.max) ? std::nan("") : std::max(floor, slider.max);
  r.step = (r.maximum - r.minimum) / 200;
  r.large_change = (r.maximum - r.minimum) / 10;
  return r;
}

std::string SliderText::format(double value, std::string_view unit,
                               std::string_view decimal_point) {
  std::string text;
  const double even = std::nearbyint(value);  // the default rounding: half to even
  if (std::isnan(value)) {
    text = "NaN";
  } else if (std::abs(value) >= 10 || even == value) {
    constexpr double top = 9223372036854775807.0;
    const std::int64_t whole = even >= top    ? std::numeric_limits<std::int64_t>::max()
                               : even <= -top ? std::numeric_limits<std::int64_t>::min()
                                              : static_cast<std::int64_t>(even);
    text = std::to_string(whole);
  } else {
    // One decimal, a half rounded away from zero on the exact value (the decimal expansion of a
    // double is finite, and glibc prints it whole).
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.40f", std::abs(value));
    const std::string exact = buffer;
    const auto dot = exact.find('.');
    std::int64_t tenths = std::stoll(exact.substr(0, dot)) * 10 + (exact[dot + 1] - '0');
    if (exact[dot + 2] >= '5') ++tenths;
    text = (value < 0 && tenths != 0 ? "-" : "") + std::to_string(tenths / 10) +
           std::string(decimal_point) + std::to_string(tenths % 10);
  }
  if (!unit.empty()) {
    text += ' ';
    text += unit;
  }
  return text;
}

std::string CustomiseRules::palette_signature(bool random,
                                              const std::optional<std::string>& editing,
                                              const std::vector<PickerPalette>& palettes) {
  std::string s = random ? "1" : "0";
  s += '\0';
  s += editing.value_or(std::string());
  for (const auto& p : palettes) {
    s += '\0';
    s += p.name.value_or(std::string());
  }
  return s;
}

std::string CustomiseRules::slider_signature(const std::vector<PickerSlider>& sliders) {
  std::string s;
  for (std::size_t i = 0; i < sliders.size(); ++i) {
    if (i > 0) s += '\0';
    s += sliders[i].slider.key.value_or(std::string());
  }
  return s;
}

bool CustomiseRules::reset_style_enabled(const PortalSettings& stored,
                                         const std::vector<PickerSlider>& sliders) {
  if (stored.style.size() > 0) return true;
  return std::any_of(sliders.begin(), sliders.end(), [](const PickerSlider& s) {
    return std::isnan(s.value) || std::isnan(s.slider.default_value) ||
           s.value != s.slider.default_value;
  });
}

std::optional<PaletteEdit::Add> CustomiseRules::new_palette(
    const Loc& loc, const PickerPortal& portal, const std::vector<PickerPalette>& palettes) {
  const auto taken = [&](const std::string& name) {
    return std::any_of(palettes.begin(), palettes.end(),
                       [&](const PickerPalette& p) { return p.name == name; });
  };
  std::optional<std::string> name;
  for (int i = 1; i <= 1000 && !name; ++i) {
    auto candidate = loc.format(Msg::PortalPalettesNewName, {i});
    if (!taken(candidate)) name = std::move(candidate);
  }
  if (!name) return std::nullopt;
  const PickerPalette* source = nullptr;
  for (const auto& p : palettes)
    if (p.selected) {
      source = &p;
      break;
    }
  if (!source && !palettes.empty()) source = &palettes.front();
  std::vector<std::pair<std::string, Colour>> colours;
  const auto slots = portal.declaration.slots.items();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    Colour c = source && i < source->colors.size() ? source->colors[i] : Colour{255, 255, 255};
    colours.emplace_back(slots[i].key.value_or(std::string()), std::move(c));
  }
  return PaletteEdit::Add{*name, ColourMap(std::move(colours))};
}

std::optional<std::string> CustomiseRules::rename_target(bool declared, std::string_view typed,
                                                         std::string_view current) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!typed.empty() && space(typed.front())) typed.remove_prefix(1);
  while (!typed.empty() && space(typed.back())) typed.remove_suffix(1);
  if (declared || typed.empty() || typed == current) return std::nullopt;
  return std::string(typed);
}

std::vector<std::string> Notices::of(const Loc& loc, const PortalPicker& picker,
                                     const std::vector<NewerBuiltin>& newer,
                                     const std::vector<SkippedPackage>& skipped) {
  std::vector<std::string> out;
  if (picker.choice_missing())
    out.push_back(
        loc.format(Msg::PortalNoticesMissing, {picker.choice().portal.value_or(std::string())}));
  const std::string unknown(loc[Msg::PortalUnknownVersion]);
  for (const auto& n : newer)
    out.push_back(loc.format(Msg::PortalNewerMessage,
                             {n.name.value_or(std::string()), n.your_version.value_or(unknown),
                              n.built_in_version.value_or(unknown)}));
  for (const auto& s : skipped) out.push_back(Notices::skipped(loc, s));
  return out;
}

std::string Notices::skipped(const Loc& loc, const SkippedPackage& package) {
  return loc.format(Msg::PortalSkippedMessage,
                    {package.name.value_or(std::string()),
                     loc.for_skipped_reason(package.reason.value_or(std::string()))});
}

bool Notices::spiral_skipped(const std::vector<SkippedPackage>& skipped) {
  return std::ranges::any_of(skipped, [](const SkippedPackage& s) {
    return s.source == PortalPackageSource::BuiltIn && s.key == Text("spiral");
  });
}

std::vector<std::string> Notices::of(PortalPickerModel& model, const PortalPicker& picker) {
  return of(Loc::current(), picker, model.newer_builtins(), model.skipped());
}

}  // namespace quillmere::configurator_kit
