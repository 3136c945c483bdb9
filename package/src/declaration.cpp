#include "quillmere/package/declaration.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/record.hpp"
#include "quillmere/base/utf8.hpp"
#include "quillmere/package/program_interface.hpp"
#include "yaml.hpp"

namespace quillmere::package {

// ---------------------------------------------------------------------------------------------
// The declaration's records as portal.yaml writes them. Every record refuses keys it does not
// declare and may also be written as a sequence of its values in this order.

constexpr auto describe(base::record::Tag<Slider>) {
  return base::record::fields<Slider>("Slider", base::record::required("key", &Slider::key),
                                      base::record::required("label", &Slider::label),
                                      base::record::required("min", &Slider::min),
                                      base::record::required("max", &Slider::max),
                                      base::record::required("unit", &Slider::unit),
                                      base::record::required("default", &Slider::default_value))
      .deny_unknown_fields();
}

constexpr auto describe(base::record::Tag<Slot>) {
  return base::record::fields<Slot>("Slot", base::record::required("key", &Slot::key),
                                    base::record::required("label", &Slot::label))
      .deny_unknown_fields();
}

constexpr auto describe(base::record::Tag<Palette>) {
  return base::record::fields<Palette>("Palette", base::record::required("name", &Palette::name),
                                       base::record::required("colors", &Palette::colors))
      .deny_unknown_fields();
}

constexpr auto describe(base::record::Tag<DeclaredCurve>) {
  return base::record::enumeration<DeclaredCurve>(
      base::record::unit("linear", DeclaredCurve::linear),
      base::record::unit("ease-in", DeclaredCurve::ease_in),
      base::record::unit("ease-out", DeclaredCurve::ease_out),
      base::record::unit("smooth", DeclaredCurve::smooth));
}

#define QUILLMERE_DECLARED_PHASE(field, key) , base::record::optional(key, &W::field)
constexpr auto describe(base::record::Tag<DeclaredWindow>) {
  using W = DeclaredWindow;
  return base::record::fields<W>("Window", base::record::optional("depth", &W::depth),
                                 base::record::optional("span", &W::span)
                                     QUILLMERE_WINDOW_PHASES(QUILLMERE_DECLARED_PHASE),
                                 base::record::defaulted("curves", &W::curves))
      .deny_unknown_fields();
}
#undef QUILLMERE_DECLARED_PHASE

constexpr auto describe(base::record::Tag<DeclaredFlashFrame>) {
  return base::record::fields<DeclaredFlashFrame>(
             "FlashFrame", base::record::optional("depth", &DeclaredFlashFrame::depth),
             base::record::optional("span", &DeclaredFlashFrame::span))
      .deny_unknown_fields();
}

constexpr auto describe(base::record::Tag<PlatformTarget>) {
  return base::record::fields<PlatformTarget>(
             "PlatformTarget", base::record::defaulted("minimum", &PlatformTarget::minimum))
      .deny_unknown_fields();
}

constexpr auto describe(base::record::Tag<Declaration>) {
  using D = Declaration;
  return base::record::fields<D>("Declaration", base::record::required("name", &D::name),
                                 base::record::required("version", &D::version),
                                 base::record::required("interface", &D::interface_version),
                                 base::record::required("order", &D::order),
                                 base::record::required("style", &D::style),
                                 base::record::required("slots", &D::slots),
                                 base::record::required("palettes", &D::palettes),
                                 base::record::optional("window", &D::window),
                                 base::record::optional("flashFrame", &D::flash_frame),
                                 base::record::required("optIns", &D::opt_ins),
                                 base::record::defaulted("platforms", &D::platforms))
      .deny_unknown_fields();
}

// A version text, parsed; its failure text becomes the reading's failure.
template <base::json::Source S>
base::json::Status read_json(S& s, SemVer& out) {
  std::string_view text;
  if (auto st = s.read_string_view(text, "a SemVer version"); !st) return st;
  auto parsed = SemVer::parse(text);
  if (!parsed) return s.fail(parsed.error().message);
  out = std::move(*parsed);
  return {};
}

template <base::json::Source S>
base::json::Status read_json(S& s, OsVersion& out) {
  std::string_view text;
  if (auto st = s.read_string_view(text, "an OS version"); !st) return st;
  auto parsed = OsVersion::parse(text);
  if (!parsed) return s.fail(parsed.error().message);
  out = std::move(*parsed);
  return {};
}

// The platforms map: its keys name a TargetPlatform.
template <base::json::Source S>
base::json::Status read_json(S& s, Platforms& out) {
  static constexpr std::string_view names[] = {"macos", "windows"};
  typename S::Container c;
  if (auto st = s.open_object(c, "a map"); !st) return st;
  out.clear();
  for (;;) {
    bool has = false;
    std::string_view key;
    if (auto st = s.next_key(c, has, key); !st) return st;
    if (!has) return {};
    const auto* found = std::find(std::begin(names), std::end(names), key);
    if (found == std::end(names))
      return s.fail(base::json::unknown_variant_text(key, names, std::size(names)));
    const auto platform = static_cast<TargetPlatform>(found - std::begin(names));
    if (auto st = s.enter_member(c); !st) return st;
    PlatformTarget target;
    if (auto st = base::json::read_value(s, target); !st) return st;
    out.insert_or_assign(platform, std::move(target));
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

std::string text(const DeclarationError& error) {
  switch (error.kind) {
    case DeclarationError::Kind::NotYaml:
      return fmt::format("not valid YAML: {}", error.detail);
    case DeclarationError::Kind::UnsupportedInterface:
      return fmt::format("unsupported interface version {}; this build reads interface {}",
                         error.detail, supported_interface);
    case DeclarationError::Kind::Invalid:
      return error.detail;
  }
  return error.detail;
}

std::expected<void, DeclarationError> check_interface(const base::json::HeldValue& tree) {
  if (!tree.as_object()) return {};
  const base::json::HeldValue* value = tree.find("interface");
  if (!value) return {};
  const auto kind = value->kind();
  if (kind != base::json::HeldKind::U64 && kind != base::json::HeldKind::I64 &&
      kind != base::json::HeldKind::F64)
    return {};
  if (const auto* u = value->as_u64(); u && *u == supported_interface) return {};
  return std::unexpected(
      DeclarationError{DeclarationError::Kind::UnsupportedInterface, number_text(*value)});
}

std::expected<Declaration, DeclarationError> Declaration::from_value(
    const base::json::HeldValue& tree) {
  auto read = base::json::read_held<Declaration>(tree, base::json::HeldRules::Document);
  if (!read)
    return std::unexpected(DeclarationError{DeclarationError::Kind::Invalid, read.error().message});
  if (auto failure = read->check())
    return std::unexpected(DeclarationError{DeclarationError::Kind::Invalid, std::move(*failure)});
  return std::move(*read);
}

// ---------------------------------------------------------------------------------------------
// Rules

namespace {

bool has_control(std::string_view s) {
  std::vector<char32_t> chars;
  if (!base::utf8::decode(s, chars)) return true;
  return std::any_of(chars.begin(), chars.end(), base::utf8::is_control);
}

bool palette_name_ok(std::string_view name) {
  std::vector<char32_t> chars;
  if (!base::utf8::decode(name, chars) || chars.size() > max_palette_name_chars) return false;
  if (std::any_of(chars.begin(), chars.end(), base::utf8::is_control)) return false;
  return chars.empty() ||
         (!base::utf8::is_white_space(chars.front()) && !base::utf8::is_white_space(chars.back()));
}

bool finite_above(const std::optional<double>& v, double floor, bool inclusive) {
  if (!v) return true;
  return std::isfinite(*v) && (inclusive ? *v >= floor : *v > floor);
}

OsVersion version_of(std::span<const std::uint32_t> parts) {
  return OsVersion{std::vector<std::uint32_t>(parts.begin(), parts.end())};
}

constexpr const auto& phase_keys = domain::window_phase_keys;

}  // namespace

bool is_identifier(std::string_view key) {
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (key.empty() || !alpha(key[0])) return false;
  return std::all_of(key.begin(), key.end(),
                     [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

bool is_shared_uniform_name(std::string_view key) {
  if (key == "resolution" || key == "hop" || key == "style") return true;
  return std::any_of(hop_constants.begin(), hop_constants.end(), [&](const HopConstant& c) {
    return c.shader_name.starts_with("u_") && c.name == key;
  });
}

std::optional<std::string> Declaration::check() const {
  if (interface_version != supported_interface)
    return fmt::format("unsupported interface version {}", interface_version);
  if (name.empty()) return "name is empty";

  if (style.size() > max_style_sliders)
    return fmt::format("a Portal can declare at most {} Style sliders", max_style_sliders);
  if (slots.size() > max_slots)
    return fmt::format("a Portal can declare at most {} Colour slots", max_slots);
  if (palettes.size() > max_palettes)
    return fmt::format("a Portal can declare at most {} declared Palettes", max_palettes);

  const auto key_too_long = [](const auto& item) {
    return item.key.size() > max_uniform_key_bytes;
  };
  if (std::any_of(style.begin(), style.end(), key_too_long) ||
      std::any_of(slots.begin(), slots.end(), key_too_long))
    return fmt::format("uniform keys can have at most {} bytes", max_uniform_key_bytes);

  const auto bad_label = [](const auto& item) {
    return item.label.size() > max_label_bytes || has_control(item.label);
  };
  if (std::any_of(style.begin(), style.end(), bad_label) ||
      std::any_of(slots.begin(), slots.end(), bad_label))
    return fmt::format("labels can have at most {} bytes without control characters",
                       max_label_bytes);

  if (std::any_of(style.begin(), style.end(), [](const Slider& s) {
        return s.unit.size() > max_unit_bytes || has_control(s.unit);
      }))
    return fmt::format("units can have at most {} bytes without control characters",
                       max_unit_bytes);

  if (std::any_of(palettes.begin(), palettes.end(),
                  [](const Palette& p) { return !palette_name_ok(p.name); }))
    return fmt::format(
        "Palette names must be trimmed and can have at most {} characters without control "
        "characters",
        max_palette_name_chars);

  std::vector<std::string_view> keys;
  for (const Slider& s : style) keys.push_back(s.key);
  for (const Slot& s : slots) keys.push_back(s.key);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!is_identifier(keys[i])) return fmt::format("\"{}\" is not a valid key", keys[i]);
    if (is_shared_uniform_name(keys[i]))
      return fmt::format("\"{}\" is taken by the shared uniforms", keys[i]);
    if (std::find(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(i), keys[i]) !=
        keys.begin() + static_cast<std::ptrdiff_t>(i))
      return fmt::format("\"{}\" is declared twice", keys[i]);
  }

  for (const Slider& s : style) {
    const bool ok = s.min <= s.max && std::isfinite(s.default_value) && s.min <= s.default_value &&
                    s.default_value <= s.max;
    if (!ok) return fmt::format("Style \"{}\" default must be between min and max", s.key);
  }

  if (auto failure = check_palettes()) return failure;

  for (std::size_t i = 0; i < opt_ins.size(); ++i) {
    if (std::find(std::begin(opt_in_names), std::end(opt_in_names), opt_ins[i]) ==
        std::end(opt_in_names))
      return fmt::format("unknown opt-in \"{}\"", opt_ins[i]);
    if (std::find(opt_ins.begin(), opt_ins.begin() + static_cast<std::ptrdiff_t>(i), opt_ins[i]) !=
        opt_ins.begin() + static_cast<std::ptrdiff_t>(i))
      return fmt::format("opt-in \"{}\" is listed twice", opt_ins[i]);
  }

  if (auto failure = check_platforms()) return failure;
  return check_window();
}

std::optional<std::string> Declaration::check_palettes() const {
  if (palettes.empty()) return "a Portal needs at least one Palette";
  std::vector<std::string_view> slot_keys;
  for (const Slot& s : slots) slot_keys.push_back(s.key);
  std::sort(slot_keys.begin(), slot_keys.end());
  for (std::size_t i = 0; i < palettes.size(); ++i) {
    const Palette& p = palettes[i];
    if (p.name.empty()) return "a Palette has no name";
    for (std::size_t j = 0; j < i; ++j) {
      if (palettes[j].name == p.name)
        return fmt::format("Palette \"{}\" is declared twice", p.name);
    }
    for (const std::string_view key : slot_keys) {
      if (!p.colors.contains(std::string(key)))
        return fmt::format("Palette \"{}\" is missing slot \"{}\"", p.name, key);
    }
    for (const auto& [key, colour] : p.colors) {
      if (!std::binary_search(slot_keys.begin(), slot_keys.end(), std::string_view(key)))
        return fmt::format("Palette \"{}\" has unknown slot \"{}\"", p.name, key);
    }
  }
  return std::nullopt;
}

std::optional<std::string> Declaration::check_platforms() const {
  if (!platforms) return std::nullopt;
  if (platforms->empty()) return "platforms lists no platform; leave it out for every platform";
  for (const auto& [platform, target] : *platforms) {
    if (!target.minimum) continue;
    const OsVersion app = platform == TargetPlatform::macos ? version_of(app_minimum_macos)
                                                            : version_of(app_minimum_windows);
    if (OsVersion::cmp(*target.minimum, app) < 0)
      return fmt::format("platforms.{}.minimum {} is older than the app's {}", key(platform),
                         target.minimum->text(), app.text());
  }
  return std::nullopt;
}

std::optional<std::string> Declaration::check_window() const {
  if (window) {
    const DeclaredWindow& w = *window;
    if (!finite_above(w.depth, 0.0, false)) return "window depth must be above 0";
    if (!finite_above(w.span, 0.0, false)) return "window span must be above 0";
#define QUILLMERE_DECLARED_VALUE(field, key) w.field,
    const std::optional<double> phases[] = {QUILLMERE_WINDOW_PHASES(QUILLMERE_DECLARED_VALUE)};
#undef QUILLMERE_DECLARED_VALUE
    for (std::size_t i = 0; i < std::size(phases); ++i) {
      if (!finite_above(phases[i], 0.0, true))
        return fmt::format("window {} must be 0 or more", phase_keys[i]);
    }
    for (const auto& [key, curve] : w.curves) {
      if (std::find(std::begin(phase_keys), std::end(phase_keys), key) == std::end(phase_keys))
        return fmt::format("window curve \"{}\" is not a Window phase", key);
    }
  }
  if (flash_frame) {
    if (!finite_above(flash_frame->depth, 1.0, true)) return "flashFrame depth must be 1 or more";
    if (!finite_above(flash_frame->span, 1.0, true)) return "flashFrame span must be 1 or more";
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Values in force

domain::Window builtin_window() {
  domain::Window w;
  w.depth = 50;
  w.span = 120;
  w.approach_fade_in = 80;
  w.approach_fade_out = 0;
  w.fade_in = 46;
  w.hold = 28;
  w.fade_out = 386;
  w.cancel = 115;
  w.recede_fade_in = 120;
  w.recede_fade = 200;
  w.curves = domain::Curves{domain::Curve::Smooth, domain::Curve::Smooth, domain::Curve::Smooth,
                            domain::Curve::Linear, domain::Curve::Smooth, domain::Curve::Smooth,
                            domain::Curve::Smooth, domain::Curve::Smooth};
  return w;
}

domain::Window Declaration::effective_window() const {
  domain::Window w = builtin_window();
  if (!window) return w;
  const DeclaredWindow& d = *window;
  const auto apply = [](double& field, const std::optional<double>& v) {
    if (v) field = *v;
  };
  apply(w.depth, d.depth);
  apply(w.span, d.span);
#define QUILLMERE_APPLY_PHASE(field, key) apply(w.field, d.field);
  QUILLMERE_WINDOW_PHASES(QUILLMERE_APPLY_PHASE)
#undef QUILLMERE_APPLY_PHASE
  for (const auto& [key, curve] : d.curves) {
    const auto* phase = std::find(std::begin(phase_keys), std::end(phase_keys), key);
    if (phase != std::end(phase_keys))
      w.curves.*domain::window_phase_curves[phase - std::begin(phase_keys)] =
          static_cast<domain::Curve>(curve);
  }
  return w;
}

protocol::portal_messages::FlashFrame Declaration::effective_flash_frame() const {
  protocol::portal_messages::FlashFrame f{1.0, 1.0};
  if (flash_frame) {
    f.depth = flash_frame->depth.value_or(1.0);
    f.span = flash_frame->span.value_or(1.0);
  }
  return f;
}

std::vector<double> Declaration::style_values(const std::map<std::string, double>& settings) const {
  std::vector<double> values;
  values.reserve(style.size());
  for (const Slider& s : style) {
    const auto it = settings.find(s.key);
    if (it != settings.end() && std::isfinite(it->second)) {
      values.push_back(std::clamp(it->second, s.min, s.max));
    } else {
      values.push_back(s.default_value);
    }
  }
  return values;
}

std::vector<std::string> Declaration::style_units() const {
  std::vector<std::string> units;
  units.reserve(style.size());
  for (const Slider& s : style) units.push_back(s.unit);
  return units;
}

std::vector<domain::Colour> Declaration::palette_colors(
    std::optional<std::string_view> palette) const {
  std::vector<domain::Colour> colours;
  if (palettes.empty()) return colours;
  const Palette* chosen = &palettes.front();
  if (palette) {
    for (const Palette& p : palettes) {
      if (p.name == *palette) {
        chosen = &p;
        break;
      }
    }
  }
  colours.reserve(slots.size());
  for (const Slot& s : slots) {
    const auto it = chosen->colors.find(s.key);
    colours.push_back(it != chosen->colors.end() ? it->second : domain::Colour{0, 0, 0});
  }
  return colours;
}

}  // namespace quillmere::package
