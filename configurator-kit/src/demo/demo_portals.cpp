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
  using Failure = std::unexpected<std::string>;
  const auto type = as_text(member(&edit, "type"));
  const json::HeldValue* data = member(&edit, "data");
  if (!type) return Failure(std::string(invalid_text));

  std::vector<std::string> declared;
  for (const auto& p : declaration.palettes.items()) declared.push_back(p.name.value_or(""));
  auto users = items_of(settings.user_palettes);
  std::vector<std::string> all = declared;
  for (const auto& u : users) all.push_back(u.name.value_or(""));
  std::set<std::string> slots;
  for (const auto& s : declaration.slots.items()) slots.insert(s.key.value_or(""));
  const auto complete = [&](const ColourMap& colours) {
    std::set<std::string> keys;
    for (const auto& [k, v] : colours.entries()) keys.insert(k);
    return keys == slots;
  };
  const auto free_name = [&](std::string_view typed) -> std::optional<std::string> {
    const std::string name(base::utf8::trim_white_space(typed));
    const std::size_t length = base::utf8::char_count(name);
    if (length < 1 || length > longest_palette_name || contains(all, name)) return std::nullopt;
    return name;
  };
  const auto user_at = [&](std::string_view name) {
    return std::find_if(users.begin(), users.end(), [&](const auto& u) { return u.name == name; });
  };
  const auto enabled_list = [&] {
    std::vector<std::string> out;
    for (const auto& e : settings.enabled_palettes.items())
      if (e) out.push_back(*e);
    return out;
  };
  const auto as_list = [](const std::vector<std::string>& names) {
    return SharedList<Text>(std::vector<Text>(names.begin(), names.end()));
  };

  PortalSettings out = settings;
  if (*type == "Select") {
    const auto name = as_text(data);
    if (!name) return Failure(std::string(invalid_text));
    if (!contains(all, *name)) return Failure(std::string(unknown_palette));
    out.palette = *name;
    return out;
  }
  if (*type == "SetRandom") {
    const auto random = as_flag(data);
    if (!random) return Failure(std::string(invalid_text));
    out.random_palettes = *random;
    return out;
  }
  if (*type == "SetEnabled") {
    const auto palette = as_text(member(data, "palette"));
    const auto enabled = as_flag(member(data, "enabled"));
    if (!palette || !enabled) return Failure(std::string(invalid_text));
    if (!contains(all, *palette)) return Failure(std::string(unknown_palette));
    std::set<std::string> set;
    for (const auto& e : enabled_list())
      if (contains(all, e)) set.insert(e);
    if (set.empty()) set.insert(all.begin(), all.end());
    if (*enabled)
      set.insert(*palette);
    else
      set.erase(*palette);
    if (set.empty()) return Failure(std::string(one_stays));
    std::vector<std::string> kept;
    if (set.size() != std::set<std::string>(all.begin(), all.end()).size()) {
      for (const auto& name : all)
        if (set.contains(name) && !contains(kept, name)) kept.push_back(name);
    }
    out.enabled_palettes = as_list(kept);
    return out;
  }
  if (*type == "SetColors") {
    const auto palette = as_text(member(data, "palette"));
    const auto colours = read_colours(member(data, "colors"));
    if (!palette || !colours) return Failure(std::string(invalid_text));
    if (!complete(*colours)) return Failure(std::string(one_per_slot));
    if (contains(declared, *palette)) {
      auto edits = entries_of(settings.palette_edits);
      const auto at = std::find_if(edits.begin(), edits.end(),
                                   [&](const auto& e) { return e.first == *palette; });
      if (at != edits.end())
        at->second = *colours;
      else
        edits.emplace_back(*palette, *colours);
      out.palette_edits = SharedMap<ColourMap>(std::move(edits));
      return out;
    }
    const auto user = user_at(*palette);
    if (user == users.end()) return Failure(std::string(unknown_palette));
    user->colors = *colours;
    out.user_palettes = SharedList<UserPalette>(std::move(users));
    return out;
  }
  if (*type == "Reset") {
    const auto palette = as_text(data);
    if (!palette) return Failure(std::string(invalid_text));
    if (!contains(declared, *palette)) return Failure(std::string(only_declared));
    auto edits = entries_of(settings.palette_edits);
    std::erase_if(edits, [&](const auto& e) { return e.first == *palette; });
    out.palette_edits = SharedMap<ColourMap>(std::move(edits));
    return out;
  }
  if (*type == "Add") {
    const auto typed = as_text(member(data, "name"));
    const auto colours = read_colours(member(data, "colors"));
    if (!typed || !colours) return Failure(std::string(invalid_text));
    const auto name = free_name(*typed);
    if (!name) return Failure(std::string(name_taken));
    if (!complete(*colours)) return Failure(std::string(one_per_slot));
    users.push_back(UserPalette{*name, *colours});
    out.user_palettes = SharedList<UserPalette>(std::move(users));
    auto enabled = enabled_list();
    if (!enabled.empty()) {
      enabled.push_back(*name);
      out.enabled_palettes = as_list(enabled);
    }
    return out;
  }
  if (*type == "Rename") {
    const auto palette = as_text(member(data, "palette"));
    const auto typed = as_text(member(data, "name"));
    if (!palette || !typed) return Failure(std::string(invalid_text));
    const auto user = user_at(*palette);
    if (user == users.end()) return Failure(std::string(not_yours));
    const auto name = free_name(*typed);
    if (!name) return Failure(std::string(name_taken));
    user->name = *name;
    out.user_palettes = SharedList<UserPalette>(std::move(users));
    if (settings.palette == *palette) out.palette = *name;
    auto enabled = enabled_list();
    std::replace(enabled.begin(), enabled.end(), *palette, *name);
    out.enabled_palettes = as_list(enabled);
    return out;
  }
  if (*type == "Remove") {
    const auto palette = as_text(data);
    if (!palette) return Failure(std::string(invalid_text));
    const auto user = user_at(*palette);
    if (user == users.end()) return Failure(std::string(not_yours));
    users.erase(user);
    out.user_palettes = SharedList<UserPalette>(std::move(users));
    if (settings.palette == *palette) out.palette = std::nullopt;
    auto enabled = enabled_list();
    std::erase(enabled, *palette);
    out.enabled_palettes = as_list(enabled);
    return out;
  }
  return Failure(std::string(invalid_text));
}

}  // namespace quillmere::configurator_kit
