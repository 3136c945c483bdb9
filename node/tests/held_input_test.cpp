// Held input: the file's two forms, the record of every press before its insertion, and the
// release of what an earlier run left held (after a crash: posix/held_input_crash_test.cpp).

#include "quillmere/node/held_input.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/node/focus_node.hpp"
#include "quillmere/node/log_targets.hpp"
#include "spy_input.hpp"

namespace quillmere::node {
namespace {

namespace fs = std::filesystem;
using testing::SpyInput;

HeldInputSet set_of(std::initializer_list<HeldInput> entries) {
  HeldInputSet set;
  set.insert(entries.begin(), entries.end());
  return set;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(HeldInputFile, CompactArrayOfSingleKeyObjects) {
  EXPECT_EQ(held_input::write_json({}), "[]");
  EXPECT_EQ(held_input::write_json(set_of({HeldInput::key(30)})), R"([{"Key":30}])");
  EXPECT_EQ(held_input::write_json(set_of({HeldInput::button(MouseButton::Middle)})),
            R"([{"Button":"Middle"}])");
  const HeldInputSet every =
      set_of({HeldInput::key(0), HeldInput::key(65535), HeldInput::button(MouseButton::Left),
              HeldInput::button(MouseButton::Right), HeldInput::button(MouseButton::Middle),
              HeldInput::button(MouseButton::Back), HeldInput::button(MouseButton::Forward)});
  auto back = held_input::from_json(held_input::write_json(every));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, every);
}

TEST(HeldInputFile, StrictReader) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<HeldInputSet> entries;  // none: refused
    std::string failure;                  // part of the refusal
  };
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::vector<Case> cases = {
      {"white space between tokens and after",
       " [ {\"Key\" : 30} ,\n{\"Button\":\"Left\"} ]\r\n\t",
       set_of({HeldInput::key(30), HeldInput::button(MouseButton::Left)}),
       {}},
      {"duplicates collapse",
       R"([{"Key":30},{"Key":30},{"Button":"Back"},{"Button":"Back"}])",
       set_of({HeldInput::key(30), HeldInput::button(MouseButton::Back)}),
       {}},
      {"empty", "[]", HeldInputSet{}, {}},
      {"a single object", R"({"Key":30})", std::nullopt, "expected a sequence"},
      {"a key beyond 16 bits", R"([{"Key":70000}])", std::nullopt, "integer `70000`"},
      {"a negative key", R"([{"Key":-1}])", std::nullopt, "integer `-1`"},
      {"a bare button name", R"(["Left"])", std::nullopt, "line 1"},
      {"another key", R"([{"Mouse":1}])", std::nullopt, "unknown variant `Mouse`"},
      {"another button", R"([{"Button":"Side"}])", std::nullopt, "unknown variant `Side`"},
      {"two keys in one element", R"([{"Key":1,"Button":"Left"}])", std::nullopt, "line 1"},
      {"something behind the array", "[] x", std::nullopt, "trailing characters"},
      {"nested", deep, std::nullopt, "line 1 column 2"},
      {"empty text", "", std::nullopt, "line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = held_input::from_json(c.text);
    if (c.entries) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(*read, *c.entries);
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().text().find(c.failure), std::string::npos) << read.error().text();
    }
  }
}

// A Focus Node with Focus on its Screen, its held input kept in a fresh data folder.
class HeldInputTest : public ::testing::Test {
 protected:
  HeldInputTest() {
    screen_ = domain::Screen::new_assumed("b", 0, 0);
    topology_.screens = {screen_};
  }

  fs::path file() const { return folder_.path() / held_input::file_name; }

  FocusNode focus_node(std::shared_ptr<platform::InputBackend> input,
                       std::optional<fs::path> path) {
    auto node = FocusNode::create("b", std::move(input), std::move(path));
    if (!node) throw std::runtime_error(node.error().text());
    return std::move(*node);
  }

  FocusNode focused(std::shared_ptr<platform::InputBackend> input) {
    FocusNode node = focus_node(std::move(input), file());
    node.focused_screen = screen_.id;
    EXPECT_TRUE(node.receive_focus(screen_, 10, 10));
    return node;
  }

  base::testing::TempFolder folder_;
  domain::Screen screen_;
  domain::Topology topology_;
};

TEST_F(HeldInputTest, PressIsOnDiskBeforeTheDesktopSeesIt) {
  auto input = std::make_shared<SpyInput>();
  std::vector<std::string> at_insertion;
  input->before_key = [&](std::uint16_t, bool) { at_insertion.push_back(read_file(file())); };
  FocusNode node = focused(input);

  ASSERT_TRUE(node.apply_remote_key(30, true));
  ASSERT_TRUE(node.apply_remote_key(30, false));
  EXPECT_EQ(at_insertion, (std::vector<std::string>{R"([{"Key":30}])", R"([{"Key":30}])"}));
  EXPECT_EQ(read_file(file()), "[]");
  EXPECT_EQ(input->inserted_keys(), (std::vector<platform::KeyInsertion>{{30, true}, {30, false}}));
}

TEST_F(HeldInputTest, PressingAHeldKeyAgainWritesNothing) {
  auto input = std::make_shared<SpyInput>();
  FocusNode node = focused(input);
  ASSERT_TRUE(node.apply_remote_key(30, true));
  fs::remove(file());
  ASSERT_TRUE(node.apply_remote_key(30, true));  // a key repeat
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(node.remote_input.held.size(), 1U);
  EXPECT_EQ(input->inserted_keys().size(), 2U);
}

TEST_F(HeldInputTest, APressThatCannotBeRecordedIsNotInserted) {
  auto input = std::make_shared<SpyInput>();
  FocusNode node = focus_node(input, folder_.path() / "data" / held_input::file_name);
  node.focused_screen = screen_.id;
  ASSERT_TRUE(node.receive_focus(screen_, 10, 10));
  // Where the data folder should be there is a file now: nothing can be saved below it.
  write_file(folder_.path() / "data", "");

  auto pressed = node.apply_remote_key(30, true);
  ASSERT_FALSE(pressed);
  EXPECT_NE(pressed.error().find((folder_.path() / "data").string()), std::string::npos)
      << pressed.error();
  auto button = node.apply_remote_pointer(
      screen_, 20, 20, protocol::messages::pointer_action::Button{MouseButton::Left, true});
  ASSERT_FALSE(button);
  EXPECT_TRUE(node.remote_input.held.empty());
  // Neither press reached the desktop, so neither release does.
  ASSERT_TRUE(node.apply_remote_key(30, false));
  ASSERT_TRUE(node.apply_remote_pointer(
      screen_, 20, 20, protocol::messages::pointer_action::Button{MouseButton::Left, false}));
  EXPECT_TRUE(input->inserted_keys().empty());
  EXPECT_EQ(input->inserted_pointers().size(), 1U);  // the entry position only
}

TEST_F(HeldInputTest, StartWithoutFileOrFolder) {
  auto input = std::make_shared<SpyInput>();
  FocusNode node = focus_node(input, file());
  EXPECT_TRUE(node.remote_input.held.empty());
  EXPECT_FALSE(node.remote_input.release_pending);
  EXPECT_FALSE(fs::exists(file()));

  // Without a data folder presses are still tracked, in memory only.
  EXPECT_EQ(held_input::path(std::nullopt), std::nullopt);
  FocusNode memory_only = focus_node(std::make_shared<SpyInput>(), std::nullopt);
  memory_only.focused_screen = screen_.id;
  ASSERT_TRUE(memory_only.receive_focus(screen_, 1, 1));
  ASSERT_TRUE(memory_only.apply_remote_key(30, true));
  EXPECT_TRUE(held_input::contains(memory_only.remote_input.held, HeldInput::key(30)));
}

TEST_F(HeldInputTest, StartReleasesWhatTheFileHoldsBeforeAnyNewInput) {
  write_file(file(), R"([{"Button":"Middle"},{"Key":42}])");
  auto input = std::make_shared<SpyInput>();
  // The key refuses to go up at the start and once more when Focus arrives.
  input->fail_key_insertions(2);
  FocusNode node = focused(input);

  // The button went up; the key stays recorded, on disk too, and holds new input back.
  EXPECT_EQ(input->released_buttons(), (std::vector<MouseButton>{MouseButton::Middle}));
  EXPECT_EQ(read_file(file()), R"([{"Key":42}])");
  EXPECT_TRUE(node.remote_input.release_pending);
  EXPECT_TRUE(input->inserted_pointers().empty());  // even the entry position waited

  // The next input tries again, gets the key up and goes through.
  ASSERT_TRUE(node.apply_remote_key(4, true));
  EXPECT_EQ(input->inserted_keys(), (std::vector<platform::KeyInsertion>{{42, false}, {4, true}}));
  EXPECT_FALSE(node.remote_input.release_pending);
  EXPECT_EQ(read_file(file()), R"([{"Key":4}])");
}

TEST_F(HeldInputTest, MalformedFileStopsTheStart) {
  for (const auto& [text, failure] : std::vector<std::pair<std::string, std::string>>{
           {R"({"Key":30})", "invalid type: map, expected a sequence at line 1 column 1"},
           {R"([{"Key":70000}])", "integer `70000`"},
           {R"(["Left"])", "at line 1"}}) {
    SCOPED_TRACE(text);
    write_file(file(), text);
    auto node = FocusNode::create("b", std::make_shared<SpyInput>(), file());
    ASSERT_FALSE(node);
    EXPECT_NE(node.error().text().find(failure), std::string::npos) << node.error().text();
  }
}

}  // namespace
}  // namespace quillmere::node
