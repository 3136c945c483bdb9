// The preview's program cache against a service the test answers, and the subject's style rows
// and fingerprint.

#include "quillmere/configurator_kit/preview_programs.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>

#include "quillmere/configurator_kit/store.hpp"

namespace quillmere::configurator_kit {
namespace {

PickerPortal portal(std::string key, std::string version = "1.0.0",
                    SharedList<PortalSlider> style = {}) {
  PickerPortal p;
  p.key = std::move(key);
  p.version = std::move(version);
  p.declaration.style = std::move(style);
  return p;
}

PortalPreviewProgram program(PortalProgramBackend backend) {
  PortalPreviewProgram p;
  p.backend = backend;
  p.code = ByteBlock(std::vector<std::uint8_t>{1, 2, 3});
  return p;
}

PortalProgramBackend other_backend() {
  return preview_backend() == PortalProgramBackend::Metal ? PortalProgramBackend::D3d11
                                                          : PortalProgramBackend::Metal;
}

PortalProgramAnswer failure(std::string code) {
  return PortalProgramAnswer{std::nullopt, IpcFailure{std::move(code), std::string("no")}};
}

// Answers each request, in order, with the next queued answer after one turn of the loop.
struct Service {
  asio::io_context io;
  std::vector<std::string> asked;
  std::deque<PortalProgramAnswer> answers;
  int changed = 0;

  PreviewPrograms::Fetch fetch() {
    return [this](std::string key) -> asio::awaitable<PortalProgramAnswer> {
      asked.push_back(key);
      co_await asio::post(io, asio::use_awaitable);
      PortalProgramAnswer a = answers.front();
      answers.pop_front();
      co_return a;
    };
  }
  void load(PreviewPrograms& programs, const PickerPortal& p) {
    asio::co_spawn(io, programs.load_async(p), asio::detached);
  }
  void settle() {
    io.restart();
    io.run();
  }
};

TEST(PreviewPrograms, LoadsEachProgramOnce) {
  Service s;
  PreviewPrograms programs(s.fetch());
  programs.on_changed([&] { ++s.changed; });
  s.answers.push_back({program(preview_backend()), std::nullopt});
  s.load(programs, portal("spiral"));
  s.load(programs, portal("spiral"));
  s.settle();
  EXPECT_EQ(s.asked, std::vector<std::string>{"spiral"});
  EXPECT_EQ(s.changed, 1);
  ASSERT_TRUE(programs.program(portal("spiral")));
  EXPECT_EQ(programs.program(portal("spiral"))->code.bytes().size(), 3u);
  EXPECT_EQ(programs.state(portal("spiral")), PreviewPrograms::State::Ready);
  EXPECT_FALSE(programs.program(portal("other")));

  // A changed declaration is another program.
  s.answers.push_back({program(preview_backend()), std::nullopt});
  const PickerPortal changed = portal("spiral", "1.0.0", {PortalSlider{"w", {}, "%", 0, 1, 0}});
  EXPECT_FALSE(programs.program(changed));
  s.load(programs, changed);
  s.settle();
  EXPECT_EQ(s.asked.size(), 2u);
  EXPECT_TRUE(programs.program(changed));
}

TEST(PreviewPrograms, SettlesFailuresByKind) {
  struct Case {
    const char* name;
    PortalProgramAnswer answer;
    std::optional<PreviewPrograms::State> state;
    int changed;
    std::size_t asked_again;  // requests after a second load
  } cases[] = {
      {"not connected", failure("not_connected"), std::nullopt, 0, 2},
      {"other failure", failure("portal_unavailable"), PreviewPrograms::State::Unavailable, 1, 1},
      {"other backend",
       {program(other_backend()), std::nullopt},
       PreviewPrograms::State::Unavailable,
       1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    PreviewPrograms programs(s.fetch());
    programs.on_changed([&] { ++s.changed; });
    s.answers.push_back(c.answer);
    s.answers.push_back(c.answer);
    s.load(programs, portal("p"));
    s.settle();
    EXPECT_EQ(programs.state(portal("p")), c.state);
    EXPECT_FALSE(programs.program(portal("p")));
    EXPECT_EQ(s.changed, c.changed);
    s.load(programs, portal("p"));
    s.settle();
    EXPECT_EQ(s.asked.size(), c.asked_again);
  }
}

TEST(PreviewPrograms, AnswerAfterThePageWentAwayIsDropped) {
  Service s;
  int changed = 0;
  s.answers.push_back({program(preview_backend()), std::nullopt});
  {
    PreviewPrograms programs(s.fetch());
    programs.on_changed([&] { ++changed; });
    s.load(programs, portal("p"));
    s.io.run_one();  // the request is out
  }
  s.settle();
  EXPECT_EQ(changed, 0);
}

PreviewSubject subject() {
  PreviewSubject s;
  PortalDeclaration d;
  d.style = SharedList<PortalSlider>{PortalSlider{"width", {}, "%", 0, 100, 40}};
  d.slots = SharedList<PortalSlot>{PortalSlot{"a", {}}, PortalSlot{"b", {}}, PortalSlot{"c", {}}};
  d.palettes =
      SharedList<DeclaredPalette>{DeclaredPalette{"first", ColourMap{{"b", Colour{0, 255, 0}}}}};
  s.program.declaration = d;
  s.program.code = ByteBlock(std::vector<std::uint8_t>{1});
  s.id.key = "spiral";
  s.id.version = "1.0.0";
  s.id.declaration = "{}";
  s.style = SharedMap<double>{{"width", 50.0}};
  s.palettes = {ColourMap{{"a", Colour{255, 0, 0}}}, ColourMap{{"a", Colour{0, 0, 255}}},
                ColourMap{{"a", Colour{51, 102}}}};
  s.seed = 0.25;
  return s;
}

TEST(PreviewSubjectRows, PalettesCycleAndFallBack) {
  const PreviewSubject s = subject();
  struct Case {
    std::int32_t run;
    std::vector<float> a;
  } cases[] = {{0, {1, 0, 0, 0}}, {4, {0, 0, 1, 0}}, {-1, {0.2f, 0.4f, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    const std::vector<float> rows = s.style_rows(c.run, 2);
    ASSERT_EQ(rows.size(), 16u);
    EXPECT_EQ(std::vector<float>(rows.begin(), rows.begin() + 4),
              (std::vector<float>{0.5f, 0, 0, 0}));
    EXPECT_EQ(std::vector<float>(rows.begin() + 4, rows.begin() + 8), c.a);
    // "b" from the first declared palette, "c" named nowhere: black.
    EXPECT_EQ(std::vector<float>(rows.begin() + 8, rows.end()),
              (std::vector<float>{0, 1, 0, 0, 0, 0, 0, 0}));
  }
  PreviewSubject bare;
  EXPECT_EQ(bare.style_rows(3, 1), std::vector<float>(4, 0.0f));
}

TEST(PreviewSubjectRows, FingerprintFollowsWhatIsDrawn) {
  const std::string base = subject().fingerprint();
  EXPECT_EQ(base,
            "PreviewProgramId { Key = spiral, Version = 1.0.0, Source = BuiltIn, Declaration = {} "
            "}|0.25|width=50|a=255.0.0;a=0.0.255;a=51.102");
  EXPECT_EQ(subject().fingerprint(), base);
  std::vector<PreviewSubject> changed(5, subject());
  changed[0].style = SharedMap<double>{{"width", 51.0}};
  changed[1].palettes[1] = ColourMap{{"a", Colour{0, 0, 254}}};
  changed[2].seed = 0.5;
  changed[3].id.version = "1.0.1";
  changed[4].id.declaration = "{\"style\":[]}";
  for (const PreviewSubject& c : changed) EXPECT_NE(c.fingerprint(), base);
}

}  // namespace
}  // namespace quillmere::configurator_kit
