// Held input against what only Linux can set up here: hostile entries in place of the file, and a
// Node killed between a key's press and its release.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "quillmere/base/testing/hostile_files.hpp"
#include "quillmere/node/focus_node.hpp"
#include "quillmere/node/held_input.hpp"
#include "spy_input.hpp"

namespace quillmere::node {
namespace {

namespace fs = std::filesystem;
using testing::SpyInput;

TEST(HeldInputFile, HostileCases) {
  base::testing::check_hostile_cases({
      .name = std::string(held_input::file_name),
      .valid_content = R"([{"Key":30}])",
      .max_bytes = held_input::max_file_bytes,
      .owner_only = false,
      .load =
          [](const fs::path& file) {
            auto input = std::make_shared<SpyInput>();
            auto remote = RemoteInput::create(input, file);
            if (!remote) return remote.error().text();
            if (input->inserted_keys() != std::vector<platform::KeyInsertion>{{30, false}}) {
              return std::string("the key was not released");
            }
            return std::string();
          },
  });
}

// A Node killed between a key's press and its release: the next start lets the key up.
TEST(HeldInputCrash, KilledBetweenPressAndRelease) {
  base::testing::TempFolder folder;
  const fs::path file = folder.path() / held_input::file_name;
  const domain::Screen screen = domain::Screen::new_assumed("b", 0, 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto node = FocusNode::create("b", std::make_shared<SpyInput>(), file);
    if (!node) ::_exit(2);
    node->focused_screen = screen.id;
    if (!node->receive_focus(screen, 10, 10) || !node->apply_remote_key(225, true) ||
        !node->apply_remote_pointer(
            screen, 10, 10, protocol::messages::pointer_action::Button{MouseButton::Right, true})) {
      ::_exit(3);
    }
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  auto input = std::make_shared<SpyInput>();
  auto restarted = FocusNode::create("b", input, file);
  ASSERT_TRUE(restarted) << restarted.error().text();
  EXPECT_EQ(input->inserted_keys(), (std::vector<platform::KeyInsertion>{{225, false}}));
  EXPECT_EQ(input->released_buttons(), (std::vector<MouseButton>{MouseButton::Right}));
  EXPECT_FALSE(restarted->remote_input.release_pending);
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[]");
}

}  // namespace
}  // namespace quillmere::node
