// The demo's Portal catalogue read from its built-in samples, the preview programs it answers
// with, and the Portal requests: choice, favourites, style values and palette edits.

#include <gtest/gtest.h>

#include "quillmere/base/json_read.hpp"
#include "quillmere/configurator_kit/demo_node.hpp"
#include "quillmere/configurator_kit/json_forms.hpp"
#include "quillmere/configurator_kit/preview_programs.hpp"
#include "quillmere/renderer/device.hpp"

namespace quillmere::configurator_kit {
namespace {

namespace json = base::json;

struct Portals {
  DemoPortals portals{false};

  DemoReply ask(std::string type, std::string_view data = {}) {
    std::optional<json::HeldValue> held;
    if (!data.empty()) held = json::parse_held(data).value();
    return portals.handle(DemoRequest(std::move(type), held ? &*held : nullptr));
  }
  PortalSettings settings(std::string_view key) const {
    const auto catalogue = portals.catalogue();
    const auto* s = catalogue.settings.find(key);
    return s ? *s : PortalSettings{};
  }
  std::string edit(std::string_view portal, std::string_view edit) {
    return outcome(ask("EditPalettes", R"({"portal":")" + std::string(portal) + R"(","edit":)" +
                                           std::string(edit) + "}"));
  }
  static std::string outcome(const DemoReply& r) {
    if (!r.is_error()) {
      EXPECT_EQ(r, DemoReply::ok({DemoSlice::PortalCatalogue}));
      return "ok";
    }
    const auto d = *json::parse_held(r.response).value().find("data");
    return *d.find("code")->as_string() + ": " + *d.find("detail")->as_string();
  }
};

std::vector<std::string> keys(const std::vector<PortalOption>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back(o.key.value_or("?"));
  return out;
}
std::vector<std::string> texts(const SharedList<Text>& list) {
  std::vector<std::string> out;
  for (const auto& t : list.items()) out.push_back(t.value_or("?"));
  return out;
}

TEST(DemoPortals, TheSamplesHoldSixteenDeclaredPortalsWithTheirWindowsAndPrograms) {
  const auto& samples = DemoPortals::load();
  ASSERT_EQ(samples.portals.size(), 16u);
  const std::vector<std::pair<std::string, std::size_t>> sliders = {
      {"aurora", 11},   {"comet", 5},      {"blackhole", 4},  {"fireworks", 4},
      {"glitch", 4},    {"hyperspace", 4}, {"jellyfish", 21}, {"sleigh", 13},
      {"nebula", 13},   {"neon", 4},       {"particles", 4},  {"ripple", 4},
      {"snowflake", 4}, {"sparkler", 4},   {"spiral", 15},    {"tunnel", 4}};
  DemoPortals portals(false);
#ifndef _WIN32
  auto device = renderer::create_system_device();
#endif
  for (std::size_t i = 0; i < sliders.size(); ++i) {
    const auto& o = samples.portals.items()[i];
    const auto& [key, count] = sliders[i];
    EXPECT_EQ(o.key, key);
    EXPECT_TRUE(o.usable && o.in_use && o.version == "1.0.0" && o.interface_version == 2u &&
                o.source == PortalPackageSource::BuiltIn && !o.skipped_reason && !o.newer_builtin)
        << key;
    ASSERT_TRUE(o.declaration) << key;
    EXPECT_EQ(o.declaration->style.size(), count) << key;
    EXPECT_EQ(o.declaration->palettes.size(), 5u) << key;
    for (const auto& p : o.declaration->palettes.items())
      EXPECT_EQ(p.colors.size(), o.declaration->slots.size()) << key << " " << *p.name;
    EXPECT_NE(samples.windows.find(key), nullptr) << key;
    // Every Portal in use answers with the program this build's preview device runs: its
    // Direct3D program (a DXBC container) in the Windows build, else its GLSL twin, which compiles
    // on the device the preview draws with.
    if (key == "comet") continue;
    const auto answer = json::parse_held(portals.program(key).response).value();
    ASSERT_EQ(*answer.find("type")->as_string(), "PortalProgram") << key;
    const auto program = json_forms::read<PortalPreviewProgram>(*answer.find("data")).value();
    ASSERT_TRUE(program && program->code) << key;
    const auto code = program->code.bytes();
    EXPECT_EQ(program->backend, preview_backend());
#ifdef _WIN32
    EXPECT_EQ(std::string(code.begin(), code.begin() + 4), "DXBC") << key;
#else
    EXPECT_EQ(program->backend, PortalProgramBackend::Glsl);
    ASSERT_TRUE(device.has_value()) << device.error().text;
    renderer::ProgramCode glsl;
    glsl.bytes.assign(code.begin(), code.end());
    const auto shader = (*device)->create_shader(glsl);
    EXPECT_TRUE(shader.has_value()) << key << ": " << (shader ? std::string() : shader.error());
#endif
    EXPECT_EQ(program->interface_version, 2u);
    EXPECT_EQ(program->window->span, samples.windows.find(key)->span) << key;
  }
  const auto& aurora = *samples.portals.items()[0].declaration;
  ASSERT_NE(aurora.palettes.items()[1].colors.find("crown"), nullptr);
  EXPECT_EQ(*aurora.palettes.items()[1].colors.find("crown"), (Colour{255, 40, 80}));
  const auto& jelly = *samples.windows.find("jellyfish");
  EXPECT_EQ(jelly.flash_depth, 4);
  EXPECT_EQ(jelly.hold, 1000);
  EXPECT_EQ(jelly.curves->approach_fade_in, PreviewCurve::EaseOut);
  EXPECT_EQ(samples.windows.find("spiral")->curves->fade_in, PreviewCurve::Linear);
  EXPECT_EQ(samples.windows.find("aurora")->curves->recede_fade_in, PreviewCurve::EaseIn);
}

TEST(DemoPortals, TheCatalogueDoublesNebulaAddsTheUnreadableAndCometAfterAReload) {
  Portals p;
  const auto options = p.portals.options();
  EXPECT_EQ(keys(options),
            (std::vector<std::string>{"aurora", "blackhole", "fireworks", "glitch", "hyperspace",
                                      "jellyfish", "sleigh", "nebula", "nebula", "neon",
                                      "particles", "ripple", "snowflake", "sparkler", "spiral",
                                      "tunnel", "unreadable"}));
  EXPECT_EQ(options[7].source, PortalPackageSource::User);
  EXPECT_TRUE(options[7].newer_builtin && options[7].in_use);
  EXPECT_EQ(options[8].source, PortalPackageSource::BuiltIn);
  EXPECT_FALSE(options[8].in_use || options[8].newer_builtin);
  // The notice names two different versions, the built-in one the higher.
  EXPECT_EQ(options[7].version, "1.0.0");
  EXPECT_EQ(options[8].version, "1.1.0");
  const auto& last = options.back();
  EXPECT_TRUE(!last.name && !last.version && !last.interface_version && !last.usable &&
              !last.in_use && last.source == PortalPackageSource::User &&
              last.skipped_reason == "not a valid archive" && !last.declaration);
  EXPECT_EQ(p.ask("ReloadPortals"), DemoReply::ok({DemoSlice::PortalCatalogue}));
  const auto reloaded = keys(p.portals.options());
  ASSERT_EQ(reloaded.size(), 18u);
  EXPECT_EQ(reloaded[1], "comet");

  // "nebula" answers from the user package; keys out of use have no program.
  const auto nebula = json::parse_held(p.portals.program("nebula").response).value();
  EXPECT_EQ(*nebula.find("type")->as_string(), "PortalProgram");
  for (const std::string key : {"unreadable", "nope", "../demo/portals.json", ""})
    EXPECT_EQ(Portals::outcome(p.portals.program(key)),
              "portal_not_found: No local package has this Portal key")
        << key;
  // The key comes as a string or as {"portal"}.
  EXPECT_EQ(p.ask("GetPortalProgram", R"("spiral")"), p.portals.program("spiral"));
  EXPECT_EQ(p.ask("GetPortalProgram", R"({"portal":"spiral"})"), p.portals.program("spiral"));

  const auto state = p.portals.catalogue();
  EXPECT_EQ(state.choice->mode, PortalChoiceMode::Same);
  EXPECT_EQ(state.choice->portal, "spiral");
  EXPECT_EQ(texts(state.choice->favourites),
            (std::vector<std::string>{"aurora", "nebula", "spiral"}));
  EXPECT_EQ(state.settings.size(), 0u);
}

TEST(DemoPortals, WithoutPortalsOnlyTheRefusedCometAndTheUnreadable) {
  Portals p{DemoPortals(true)};
  const auto options = p.portals.options();
  ASSERT_EQ(keys(options), (std::vector<std::string>{"comet", "unreadable"}));
  EXPECT_EQ(options[0].name, "Comet");
  EXPECT_EQ(options[0].skipped_reason, "the system refused its Direct3D program");
  EXPECT_FALSE(options[0].usable || options[0].in_use);
  EXPECT_EQ(Portals::outcome(p.ask("GetPortalProgram", R"("comet")")),
            "portal_not_found: No local package has this Portal key");
  for (const std::string key : {"aurora", "comet"}) {
    EXPECT_EQ(Portals::outcome(
                  p.ask("SetPortalStyle", R"({"portal":")" + key + R"(","values":{"x":1}})")),
              "other: No usable package for " + key);
    EXPECT_EQ(p.edit(key, R"({"type":"SetRandom","data":true})"),
              "other: No usable package for " + key);
  }
  // A reload does not bring the samples back.
  p.ask("ReloadPortals");
  EXPECT_EQ(p.portals.options().size(), 2u);
}

TEST(DemoPortals, ChoiceFavouritesAndStyleValues) {
  Portals p;
  struct Case {
    std::string type, data, outcome;
  };
  const std::vector<Case> cases = {
      {"SetPortalChoice", R"({"portal":"any key","mode":"random_favourite"})", "ok"},
      {"SetPortalChoice", R"({"portal":"aurora","mode":"sometimes"})", "other: Invalid request"},
      {"SetPortalChoice", R"({"portal":"aurora"})", "other: Invalid request"},
      {"SetPortalChoice", R"({"mode":"same"})", "other: Invalid request"},
      {"SetFavourite", R"({"portal":"tunnel","favourite":true})", "ok"},
      {"SetFavourite", R"({"portal":"tunnel","favourite":true})", "ok"},
      {"SetFavourite", R"({"portal":"nebula","favourite":false})", "ok"},
      {"SetFavourite", R"({"portal":"nebula","favourite":"no"})", "other: Invalid request"},
      {"SetFavourite", R"({"portal":"nebula"})", "other: Invalid request"},
      {"SetPortalStyle", R"({"portal":"aurora","values":{"reach":250}})",
       R"(other: The value of the Style slider "reach" is outside its bounds)"},
      {"SetPortalStyle", R"({"portal":"aurora","values":{"flow":0,"reach":"far"}})",
       R"(other: The value of the Style slider "reach" is outside its bounds)"},
      {"SetPortalStyle", R"({"portal":"aurora","values":{"arms":1}})",
       R"(other: The value of the Style slider "arms" is outside its bounds)"},
      {"SetPortalStyle", R"({"portal":"aurora","values":[1]})", "other: Invalid request"},
      {"SetPortalStyle", R"({"portal":"unreadable","values":{}})",
       "other: No usable package for unreadable"},
      {"SetPortalStyle", R"({"portal":"aurora","values":{"reach":180,"flow":0}})", "ok"},
      {"SetPortalStyle", R"({"portal":"aurora","values":{"flow":50}})", "ok"},
      {"SetPortalStyle", R"({"portal":"tunnel","values":{"arms":-4}})", "ok"},
      {"ResetPortalStyle", R"({"portal":"tunnel"})", "ok"},
      {"ResetPortalStyle", R"({})", "other: Invalid request"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Portals::outcome(p.ask(c.type, c.data)), c.outcome) << c.type << " " << c.data;
  const auto choice = *p.portals.catalogue().choice;
  EXPECT_EQ(choice.mode, PortalChoiceMode::RandomFavourite);
  EXPECT_EQ(choice.portal, "any key");
  EXPECT_EQ(texts(choice.favourites), (std::vector<std::string>{"aurora", "spiral", "tunnel"}));
  const auto style = p.settings("aurora").style;
  ASSERT_EQ(style.size(), 2u);
  EXPECT_EQ(*style.find("reach"), 180);
  EXPECT_EQ(*style.find("flow"), 50);
  EXPECT_EQ(p.settings("tunnel").style.size(), 0u);
}

TEST(DemoPortals, PaletteEditsOnAurora) {
  Portals p;
  const std::string colours = R"({"glow":[1,2,3],"base":[4,5,6],"crown":[7,8,9]})";
  struct Case {
    std::string edit, outcome;
  };
  const std::vector<Case> cases = {
      {R"({"type":"Add","data":{"name":"  Mine  ","colors":)" + colours + "}}", "ok"},
      {R"({"type":"Add","data":{"name":"Boreal","colors":)" + colours + "}}",
       "other: The name is taken or too long"},
      {R"({"type":"Add","data":{"name":")" + std::string(33, 'x') + R"(","colors":)" + colours +
           "}}",
       "other: The name is taken or too long"},
      {R"({"type":"Add","data":{"name":"   ","colors":)" + colours + "}}",
       "other: The name is taken or too long"},
      {R"({"type":"Add","data":{"name":"Two","colors":{"glow":[1,2,3],"base":[4,5,6]}}})",
       "other: One colour for each Colour slot"},
      {R"({"type":"Add","data":{"name":"Odd","colors":{"glow":[1,2,300],"base":[4,5,6],"crown":[7,8,9]}}})",
       "other: Invalid request"},
      {R"({"type":"Add","data":{"name":"Mine2"}})", "other: Invalid request"},
      {R"({"type":"Select","data":"Mine"})", "ok"},
      {R"({"type":"Select","data":"Nobody"})", "other: Unknown Palette"},
      {R"({"type":"Reset","data":"Mine"})", "other: Only a declared Palette can be reset"},
      {R"({"type":"Remove","data":"Boreal"})", "other: Not your own Palette"},
      {R"({"type":"Rename","data":{"palette":"Boreal","name":"Mine3"}})",
       "other: Not your own Palette"},
      {R"({"type":"Rename","data":{"palette":"Mine","name":"Glacier"}})",
       "other: The name is taken or too long"},
      {R"({"type":"Rename","data":{"palette":"Mine","name":" Ours "}})", "ok"},
      {R"({"type":"SetColors","data":{"palette":"Boreal","colors":)" + colours + "}}", "ok"},
      {R"({"type":"SetColors","data":{"palette":"Ours","colors":{"glow":[9,9,9],"base":[9,9,9],"crown":[9,9,9]}}})",
       "ok"},
      {R"({"type":"SetColors","data":{"palette":"Nobody","colors":)" + colours + "}}",
       "other: Unknown Palette"},
      {R"({"type":"SetColors","data":{"palette":"Nobody","colors":{}}})",
       "other: One colour for each Colour slot"},
      {R"({"type":"SetRandom","data":true})", "ok"},
      {R"({"type":"SetRandom","data":"yes"})", "other: Invalid request"},
      {R"({"type":"Shuffle","data":true})", "other: Invalid request"},
      {R"({"data":true})", "other: Invalid request"},
  };
  for (const Case& c : cases) EXPECT_EQ(p.edit("aurora", c.edit), c.outcome) << c.edit;
  const auto s = p.settings("aurora");
  ASSERT_EQ(s.user_palettes.size(), 1u);
  EXPECT_EQ(s.user_palettes.items()[0].name, "Ours");
  EXPECT_EQ(*s.user_palettes.items()[0].colors.find("glow"), (Colour{9, 9, 9}));
  // The selection followed the rename.
  EXPECT_EQ(s.palette, "Ours");
  EXPECT_TRUE(s.random_palettes);
  ASSERT_NE(s.palette_edits.find("Boreal"), nullptr);
  EXPECT_EQ(*s.palette_edits.find("Boreal")->find("crown"), (Colour{7, 8, 9}));
  EXPECT_EQ(p.edit("aurora", R"({"type":"Reset","data":"Boreal"})"), "ok");
  EXPECT_EQ(p.settings("aurora").palette_edits.size(), 0u);
  EXPECT_EQ(p.edit("aurora", R"({"type":"Remove","data":"Ours"})"), "ok");
  EXPECT_EQ(p.settings("aurora").user_palettes.size(), 0u);
  EXPECT_FALSE(p.settings("aurora").palette);
}

TEST(DemoPortals, EnabledPalettesKeepOneAndEmptyMeansAll) {
  Portals p;
  const auto enabled = [&] { return texts(p.settings("aurora").enabled_palettes); };
  EXPECT_EQ(
      p.edit("aurora", R"({"type":"SetEnabled","data":{"palette":"Boreal","enabled":false}})"),
      "ok");
  EXPECT_EQ(enabled(), (std::vector<std::string>{"Crimson", "Glacier", "Ember", "Orchid"}));
  // A palette added while some are switched off is switched on.
  EXPECT_EQ(
      p.edit(
          "aurora",
          R"({"type":"Add","data":{"name":"Mine","colors":{"glow":[1,2,3],"base":[4,5,6],"crown":[7,8,9]}}})"),
      "ok");
  EXPECT_EQ(enabled(), (std::vector<std::string>{"Crimson", "Glacier", "Ember", "Orchid", "Mine"}));
  EXPECT_EQ(p.edit("aurora", R"({"type":"Rename","data":{"palette":"Mine","name":"Ours"}})"), "ok");
  EXPECT_EQ(enabled(), (std::vector<std::string>{"Crimson", "Glacier", "Ember", "Orchid", "Ours"}));
  EXPECT_EQ(p.edit("aurora", R"({"type":"SetEnabled","data":{"palette":"Boreal","enabled":true}})"),
            "ok");
  EXPECT_EQ(enabled(), std::vector<std::string>{});
  for (const std::string name : {"Boreal", "Crimson", "Glacier", "Ember", "Orchid"})
    EXPECT_EQ(p.edit("aurora", R"({"type":"SetEnabled","data":{"palette":")" + name +
                                   R"(","enabled":false}})"),
              "ok")
        << name;
  EXPECT_EQ(enabled(), std::vector<std::string>{"Ours"});
  EXPECT_EQ(p.edit("aurora", R"({"type":"SetEnabled","data":{"palette":"Ours","enabled":false}})"),
            "other: At least one Palette stays enabled");
  EXPECT_EQ(p.edit("aurora", R"({"type":"SetEnabled","data":{"palette":"Nobody","enabled":true}})"),
            "other: Unknown Palette");
  EXPECT_EQ(p.edit("aurora", R"({"type":"SetEnabled","data":{"palette":"Ours"}})"),
            "other: Invalid request");
}

}  // namespace
}  // namespace quillmere::configurator_kit
