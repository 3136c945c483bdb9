// The demo's Portal catalogue, choice and settings, and the answers to the Portal requests.

#include <algorithm>
#include <set>

#include "demo/demo_json.hpp"
#include "demo/demo_resources.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/base/utf8.hpp"
#include "quillmere/configurator_kit/demo_node.hpp"
#include "quillmere/configurator_kit/json_forms.hpp"
#include "quillmere/configurator_kit/preview_programs.hpp"

namespace quillmere::configurator_kit {

namespace {

namespace json = base::json;
using Kind = ipc::RequestKind;
using demo::as_flag;
using demo::as_number;
using demo::as_text;
using demo::compact;
using demo::invalid;
using demo::member;

constexpr std::string_view log_target = "quillmere_configurator::demo::portals";
constexpr std::string_view samples_resource = "demo/portals.json";
constexpr std::size_t longest_palette_name = 32;

PortalOption unreadable() {
  PortalOption o;
  o.key = "unreadable";
  o.source = PortalPackageSource::User;
  o.skipped_reason = "not a valid archive";
  return o;
}

PortalOption refused_comet() {
  PortalOption o;
  o.key = "comet";
  o.name = "Comet";
  o.version = "1.0.0";
  o.interface_version = 2;
  o.source = PortalPackageSource::User;
  o.skipped_reason = "the system refused its Direct3D program";
  return o;
}

PortalSettings default_settings() {
  PortalSettings s;
  s.style = SharedMap<double>(std::vector<SharedMap<double>::Entry>{});
  s.enabled_palettes = SharedList<Text>(std::vector<Text>{});
  s.palette_edits = SharedMap<ColourMap>(std::vector<SharedMap<ColourMap>::Entry>{});
  s.user_palettes = SharedList<UserPalette>(std::vector<UserPalette>{});
  return s;
}

DemoReply changed() { return DemoReply::ok({DemoSlice::PortalCatalogue}); }
DemoReply other(std::string_view detail) { return DemoReply::error("other", detail); }
DemoReply no_package(std::string_view key) {
  return other("No usable package for " + std::string(key));
}

template <class T>
std::vector<T> items_of(const SharedList<T>& list) {
  return {list.items().begin(), list.items().end()};
}
template <class V>
std::vector<typename SharedMap<V>::Entry> entries_of(const SharedMap<V>& map) {
  return {map.entries().begin(), map.entries().end()};
}
bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The palette edit's checks, each a failure text of its own.
constexpr std::string_view invalid_text = "Invalid request";
constexpr std::string_view unknown_palette = "Unknown Palette";
constexpr std::string_view one_stays = "At least one Palette stays enabled";
constexpr std::string_view one_per_slot = "One colour for each Colour slot";
constexpr std::string_view only_declared = "Only a declared Palette can be reset";
constexpr std::string_view name_taken = "The name is taken or too long";
constexpr std::string_view not_yours = "Not your own Palette";

// An object of slot key to colour components, each a whole number from 0 to 255.
std::optional<ColourMap> read_colours(const json::HeldValue* v) {
  if (!v || !v->as_object()) return std::nullopt;
  std::vector<ColourMap::Entry> entries;
  for (const auto& [key, value] : *v->as_object()) {
    if (!value.as_array()) return std::nullopt;
    Colour colour;
    for (const auto& component : *value.as_array()) {
      const auto n = as_number(&component);
      if (!n || *n < 0 || *n > 255 || *n != static_cast<double>(static_cast<int>(*n)))
        return std::nullopt;
      colour.push_back(static_cast<std::uint8_t>(*n));
    }
    entries.emplace_back(key, std::move(colour));
  }
  return ColourMap(std::move(entries));
}

// A palette edit's failure, its text one of the checks above.
std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected<std::string>(std::string(text));
}

// One palette edit applied to a Portal's settings: the declared palettes, the user's own and
// the Colour slots each palette fills, read once, and one step for each kind of edit. Each
// step is taken at most once, on a fresh edit.
class DemoPaletteEdit {
 public:
  using Result = std::expected<PortalSettings, std::string>;

  DemoPaletteEdit(const PortalSettings& settings, const PortalDeclaration& declaration)
      : settings_(settings), users_(items_of(settings.user_palettes)), out_(settings) {
    for (const auto& p : declaration.palettes.items()) declared_.push_back(p.name.value_or(""));
    all_ = declared_;
    for (const auto& u : users_) all_.push_back(u.name.value_or(""));
    for (const auto& s : declaration.slots.items()) slots_.insert(s.key.value_or(""));
  }

  Result select(const json::HeldValue* data) {
    const auto name = as_text(data);
    if (!name) return failure(invalid_text);
    if (!contains(all_, *name)) return failure(unknown_palette);
    out_.palette = *name;
    return std::move(out_);
  }

  Result set_random(const json::HeldValue* data) {
    const auto random = as_flag(data);
    if (!random) return failure(invalid_text);
    out_.random_palettes = *random;
    return std::move(out_);
  }

  Result set_enabled(const json::HeldValue* data) {
    const auto palette = as_text(member(data, "palette"));
    const auto enabled = as_flag(member(data, "enabled"));
    if (!palette || !enabled) return failure(invalid_text);
    if (!contains(all_, *palette)) return failure(unknown_palette);
    std::set<std::string> set;
    for (const auto& e : enabled_list())
      if (contains(all_, e)) set.insert(e);
    if (set.empty()) set.insert(all_.begin(), all_.end());
    if (*enabled)
      set.insert(*palette);
    else
      set.erase(*palette);
    if (set.empty()) return failure(one_stays);
    std::vector<std::string> kept;
    if (set.size() != std::set<std::string>(all_.begin(), all_.end()).size()) {
      for (const auto& name : all_)
        if (set.contains(name) && !contains(kept, name)) kept.push_back(name);
    }
    out_.enabled_palettes = as_list(kept);
    return std::move(out_);
  }

  Result set_colours(const json::HeldValue* data) {
    const auto palette = as_text(member(data, "palette"));
    const auto colours = read_colours(member(data, "colors"));
    if (!palette || !colours) return failure(invalid_text);
    if (!complete(*colours)) return failure(one_per_slot);
    if (contains(declared_, *palette)) {
      auto edits = entries_of(settings_.palette_edits);
      const auto at = std::find_if(edits.begin(), edits.end(),
                                   [&](const auto& e) { return e.first == *palette; });
      if (at != edits.end())
        at->second = *colours;
      else
        edits.emplace_back(*palette, *colours);
      out_.palette_edits = SharedMap<ColourMap>(std::move(edits));
      return std::move(out_);
    }
    const auto user = user_at(*palette);
    if (user == users_.end()) return failure(unknown_palette);
    user->colors = *colours;
    out_.user_palettes = SharedList<UserPalette>(std::move(users_));
    return std::move(out_);
  }

  Result reset(const json::HeldValue* data) {
    const auto palette = as_text(data);
    if (!palette) return failure(invalid_text);
    if (!contains(declared_, *palette)) return failure(only_declared);
    auto edits = entries_of(settings_.palette_edits);
    std::erase_if(edits, [&](const auto& e) { return e.first == *palette; });
    out_.palette_edits = SharedMap<ColourMap>(std::move(edits));
    return std::move(out_);
  }

  Result add(const json::HeldValue* data) {
    const auto typed = as_text(member(data, "name"));
    const auto colours = read_colours(member(data, "colors"));
    if (!typed || !colours) return failure(invalid_text);
    const auto name = free_name(*typed);
    if (!name) return failure(name_taken);
    if (!complete(*colours)) return failure(one_per_slot);
    users_.push_back(UserPalette{*name, *colours});
    out_.user_palettes = SharedList<UserPalette>(std::move(users_));
    auto enabled = enabled_list();
    if (!enabled.empty()) {
      enabled.push_back(*name);
      out_.enabled_palettes = as_list(enabled);
    }
    return std::move(out_);
  }

  Result rename(const json::HeldValue* data) {
    const auto palette = as_text(member(data, "palette"));
    const auto typed = as_text(member(data, "name"));
    if (!palette || !typed) return failure(invalid_text);
    const auto user = user_at(*palette);
    if (user == users_.end()) return failure(not_yours);
    const auto name = free_name(*typed);
    if (!name) return failure(name_taken);
    user->name = *name;
    out_.user_palettes = SharedList<UserPalette>(std::move(users_));
    if (settings_.palette == *palette) out_.palette = *name;
    auto enabled = enabled_list();
    std::replace(enabled.begin(), enabled.end(), *palette, *name);
    out_.enabled_palettes = as_list(enabled);
    return std::move(out_);
  }

  Result remove(const json::HeldValue* data) {
    const auto palette = as_text(data);
    if (!palette) return failure(invalid_text);
    const auto user = user_at(*palette);
    if (user == users_.end()) return failure(not_yours);
    users_.erase(user);
    out_.user_palettes = SharedList<UserPalette>(std::move(users_));
    if (settings_.palette == *palette) out_.palette = std::nullopt;
    auto enabled = enabled_list();
    std::erase(enabled, *palette);
    out_.enabled_palettes = as_list(enabled);
    return std::move(out_);
  }

 private:
  // Whether the colours fill each Colour slot and nothing else.
  bool complete(const ColourMap& colours) const {
    std::set<std::string> keys;
    for (const auto& [k, v] : colours.entries()) keys.insert(k);
    return keys == slots_;
  }
  // The typed name trimmed, when it is not empty, not too long and no palette's yet.
  std::optional<std::string> free_name(std::string_view typed) const {
    const std::string name(base::utf8::trim_white_space(typed));
    const std::size_t length = base::utf8::char_count(name);
    if (length < 1 || length > longest_palette_name || contains(all_, name)) return std::nullopt;
    return name;
  }
  std::vector<UserPalette>::iterator user_at(std::string_view name) {
    return std::find_if(users_.begin(), users_.end(),
                        [&](const auto& u) { return u.name == name; });
  }
  std::vector<std::string> enabled_list() const {
    std::vector<std::string> out;
    for (const auto& e : settings_.enabled_palettes.items())
      if (e) out.push_back(*e);
    return out;
  }
  static SharedList<Text> as_list(const std::vector<std::string>& names) {
    return SharedList<Text>(std::vector<Text>(names.begin(), names.end()));
  }

  const PortalSettings& settings_;
  std::vector<std::string> declared_;
  std::vector<UserPalette> users_;
  std::vector<std::string> all_;  // the declared palettes, then the user's own
  std::set<std::string> slots_;
  PortalSettings out_;
};

}  // namespace

DemoPortals::DemoPortals(bool no_portals) : no_portals_(no_portals) {
  choice_.mode = PortalChoiceMode::Same;
  choice_.portal = "spiral";
  choice_.favourites = SharedList<Text>{Text("aurora"), Text("nebula"), Text("spiral")};
}

const DemoPortalSamples& DemoPortals::load() {
  static const DemoPortalSamples samples = [] {
    DemoPortalSamples empty{
        SharedList<PortalOption>(std::vector<PortalOption>{}),
        SharedMap<PreviewWindow>(std::vector<SharedMap<PreviewWindow>::Entry>{})};
    const auto bytes = demo_resource(samples_resource);
    if (!bytes) return empty;
    auto read = json_forms::read_text<DemoPortalSamples>(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!read || !*read) {
      base::log::warn(log_target, "the demo's sample Portals do not read",
                      {base::log::field("reason", read ? "null" : read.error().message)});
      return empty;
    }
    return std::move(**read);
  }();
  return samples;
}

std::vector<PortalOption> DemoPortals::options() const {
  if (no_portals_) return {refused_comet(), unreadable()};
  std::vector<PortalOption> out;
  bool nebula_doubled = false;
  for (const auto& sample : load().portals.items()) {
    if (sample.key == "comet" && !reloaded_) continue;
    if (sample.key == "nebula" && !nebula_doubled) {
      nebula_doubled = true;
      PortalOption user = sample;
      user.source = PortalPackageSource::User;
      user.version = "1.0.0";
      user.newer_builtin = true;
      out.push_back(std::move(user));
      // The user's copy overrides a newer built-in package: the built-in one must be newer
      // than the copy for the page's notice ("… includes a newer one") to be true.
      PortalOption shadowed = sample;
      shadowed.version = "1.1.0";
      shadowed.in_use = false;
      out.push_back(std::move(shadowed));
      continue;
    }
    out.push_back(sample);
  }
  out.push_back(unreadable());
  return out;
}

PortalCatalogueState DemoPortals::catalogue() const {
  std::vector<SharedMap<PortalSettings>::Entry> settings(settings_.begin(), settings_.end());
  return PortalCatalogueState{SharedList<PortalOption>(options()), choice_,
                              SharedMap<PortalSettings>(std::move(settings))};
}

std::optional<PortalDeclaration> DemoPortals::declaration(std::string_view key) const {
  for (const auto& o : options())
    if (o.key == key && o.in_use && o.usable) return o.declaration;
  return std::nullopt;
}

DemoReply DemoPortals::program(std::string_view key) const {
  const auto all = options();
  const auto entry =
      std::find_if(all.begin(), all.end(), [&](const auto& o) { return o.key == key && o.in_use; });
  if (entry == all.end())
    return DemoReply::error("portal_not_found", "No local package has this Portal key");
  const PreviewWindow* window = load().windows.find(key);
  // The program's name is looked up in the built-in table only; a key of the catalogue picks it.
  // Each build gets the program its preview device compiles, as a console Node of that build
  // answers: the Direct3D one, or the GLSL twin after the twins' shared lines.
  const PortalProgramBackend backend = preview_backend();
  const bool glsl = backend == PortalProgramBackend::Glsl;
  const auto code = demo_resource(glsl ? "demo/programs/" + std::string(key) + ".frag.glsl"
                                       : "demo/" + std::string(key) + ".dxbc");
  const auto prelude =
      glsl ? demo_resource("demo/programs/prelude.frag.glsl")
           : std::optional<std::span<const std::uint8_t>>(std::span<const std::uint8_t>());
  if (!entry->declaration || !window || !code || !prelude)
    return DemoReply::error("portal_unavailable", "not built for this platform");
  std::vector<std::uint8_t> bytes(prelude->begin(), prelude->end());
  bytes.insert(bytes.end(), code->begin(), code->end());
  PortalPreviewProgram program;
  program.backend = backend;
  program.interface_version = 2;
  program.declaration = entry->declaration;
  program.window = *window;
  program.code = ByteBlock(std::move(bytes));
  return DemoReply{compact([&](json::JsonWriter& w) {
                     w.begin_object();
                     w.key("type");
                     w.string("PortalProgram");
                     w.key("data");
                     json_forms::write<PortalPreviewProgram>(w, program);
                     w.end_object();
                   }),
                   {}};
}

PortalSettings DemoPortals::settings_of(std::string_view key) const {
  for (const auto& [k, s] : settings_)
    if (k == key) return s;
  return default_settings();
}

void DemoPortals::store(std::string_view key, PortalSettings settings) {
  for (auto& [k, s] : settings_) {
    if (k == key) {
      s = std::move(settings);
      return;
    }
  }
  settings_.emplace_back(std::string(key), std::move(settings));
}

DemoReply DemoPortals::handle(const DemoRequest& r) {
  const auto kind = r.kind();
  const auto portal = r.field("portal");
  if (kind == Kind::GetPortalProgram) return program(r.text().value_or(portal.value_or("")));
  if (kind == Kind::ReloadPortals) {
    reloaded_ = true;
    return changed();
  }
  if (kind == Kind::SetPortalChoice) {
    const auto* mode_value = r.member("mode");
    if (!portal || !mode_value) return invalid();
    const auto mode = json_forms::read<PortalChoiceMode>(*mode_value);
    if (!mode || !*mode) return invalid();
    choice_ = PortalChoice{**mode, *portal, choice_.favourites};
    return changed();
  }
  if (kind == Kind::SetFavourite) {
    const auto favourite = as_flag(r.member("favourite"));
    if (!portal || !favourite) return invalid();
    std::vector<std::string> names;
    for (const auto& f : choice_.favourites.items())
      if (f && *f != *portal) names.push_back(*f);
    if (*favourite) names.push_back(*portal);
    std::sort(names.begin(), names.end());
    choice_.favourites = SharedList<Text>(std::vector<Text>(names.begin(), names.end()));
    return changed();
  }
  if (kind == Kind::ResetPortalStyle) {
    if (!portal) return invalid();
    PortalSettings s = settings_of(*portal);
    s.style = SharedMap<double>(std::vector<SharedMap<double>::Entry>{});
    store(*portal, std::move(s));
    return changed();
  }
  if (kind == Kind::SetPortalStyle) {
    const auto* values = r.member("values");
    if (!portal || !values || !values->as_object()) return invalid();
    const auto declared = declaration(*portal);
    if (!declared) return no_package(*portal);
    PortalSettings s = settings_of(*portal);
    auto style = entries_of(s.style);
    for (const auto& [key, value] : *values->as_object()) {
      const auto sliders = declared->style.items();
      const auto slider =
          std::find_if(sliders.begin(), sliders.end(), [&](const auto& d) { return d.key == key; });
      const auto number = as_number(&value);
      if (slider == sliders.end() || !number || *number < slider->min || *number > slider->max)
        return other("The value of the Style slider \"" + key + "\" is outside its bounds");
      const auto at =
          std::find_if(style.begin(), style.end(), [&](const auto& e) { return e.first == key; });
      if (at != style.end())
        at->second = *number;
      else
        style.emplace_back(key, *number);
    }
    s.style = SharedMap<double>(std::move(style));
    store(*portal, std::move(s));
    return changed();
  }
  if (kind == Kind::EditPalettes) {
    const auto* edit = r.member("edit");
    if (!portal || !edit) return invalid();
    const auto declared = declaration(*portal);
    if (!declared) return no_package(*portal);
    auto applied = apply(*edit, settings_of(*portal), *declared);
    if (!applied) return other(applied.error());
    store(*portal, std::move(*applied));
    return changed();
  }
  return DemoReply::ok();
}

std::expected<PortalSettings, std::string> DemoPortals::apply(
    const json::HeldValue& edit, const PortalSettings& settings,
    const PortalDeclaration& declaration) {
  const auto type = as_text(member(&edit, "type"));
  const json::HeldValue* data = member(&edit, "data");
  if (!type) return failure(invalid_text);

  DemoPaletteEdit step(settings, declaration);
  if (*type == "Select") return step.select(data);
  if (*type == "SetRandom") return step.set_random(data);
  if (*type == "SetEnabled") return step.set_enabled(data);
  if (*type == "SetColors") return step.set_colours(data);
  if (*type == "Reset") return step.reset(data);
  if (*type == "Add") return step.add(data);
  if (*type == "Rename") return step.rename(data);
  if (*type == "Remove") return step.remove(data);
  return failure(invalid_text);
}

}  // namespace quillmere::configurator_kit
