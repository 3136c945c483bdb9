// The Windows desktop over the simulated system: the session helper's input thread following the
// input desktop, the clipboard's Default-desktop gate, the layout test and the parts it hands out.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "quillmere/base/log.hpp"
#include "quillmere/platform/simulated_input_system.hpp"
#include "quillmere/platform/windows/desktop.hpp"
#include "quillmere/renderer/window_system.hpp"

namespace quillmere::platform::windows {
namespace {

using Call = SimulatedInputSystem::Call;

struct Fixture {
  std::shared_ptr<SimulatedInputSystem> input = std::make_shared<SimulatedInputSystem>();
  std::shared_ptr<SimulatedClipboardApi> clipboard = std::make_shared<SimulatedClipboardApi>();

  WindowsSystem system() {
    WindowsSystem s;
    s.input = input;
    s.clipboard = clipboard;
    s.displays = std::make_shared<SimulatedDisplayConfigApi>(std::vector<SimulatedDisplay>{});
    s.session = std::make_shared<SimulatedSession>();
    s.overlay = []() -> std::expected<OverlayParts, renderer::EngineFailure> {
      return std::unexpected(renderer::EngineFailure{1, "no device here"});
    };
    s.toasts = std::make_shared<SimulatedToastApi>();
    s.user_session =
        std::make_shared<SimulatedUserSession>("/nonexistent", std::vector<std::string>{});
    return s;
  }
  DesktopParts start(WindowsNode node) {
    auto desktop = node == WindowsNode::User ? WindowsDesktop::user(system())
                                             : WindowsDesktop::session_helper(system());
    auto parts = desktop->start();
    EXPECT_TRUE(parts.has_value()) << parts.error();
    return parts.value_or(DesktopParts{});
  }
  std::size_t open_desktops() const { return input->accounting().open_desktops; }
};

std::vector<std::string> desktops_logged(const base::log::TestSink& sink) {
  std::vector<std::string> kinds;
  for (const auto& e : sink.find(base::log::Level::Debug, "quillmere_platform::windows",
                                 "Windows input thread desktop"))
    kinds.push_back(e.field("desktop").value_or("?"));
  return kinds;
}

TEST(WindowsDesktop, TheInputThreadFollowsLockAndUnlockAndClosesWhatItOpened) {
  Fixture f;
  base::log::TestSink sink;
  {
    DesktopParts parts = f.start(WindowsNode::SessionHelper);
    EXPECT_TRUE(parts.input->inject_key(0x04, true));
    EXPECT_EQ(f.open_desktops(), 0u);         // still on its home desktop
    f.input->set_input_desktop(u"Winlogon");  // locked
    EXPECT_TRUE(parts.input->inject_key(0x04, false));
    EXPECT_EQ(f.open_desktops(), 1u);
    EXPECT_TRUE(parts.input->inject_key(0x05, true));  // stays attached, opens nothing more
    EXPECT_EQ(f.input->accounting().desktop_opens, 1u);
    f.input->set_input_desktop(u"Default");  // unlocked
    EXPECT_TRUE(parts.input->inject_key(0x05, false));
    EXPECT_EQ(f.open_desktops(), 0u);
    f.input->set_input_desktop(u"Winlogon");
    EXPECT_TRUE(parts.input->inject_key(0x06, true));
    EXPECT_EQ(f.open_desktops(), 1u);
  }
  // Releasing the parts ends the thread and closes the desktop it held.
  EXPECT_EQ(f.open_desktops(), 0u);
  EXPECT_EQ(desktops_logged(sink),
            (std::vector<std::string>{"Default", "Winlogon", "Default", "Winlogon"}));
  EXPECT_EQ(f.input->sent_records().size(), 5u);
  const auto names = f.input->thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), u"quillmere-input"), names.end());
}

TEST(WindowsDesktop, EveryInsertionFailsWhileTheConsoleIsInAnotherSession) {
  Fixture f;
  DesktopParts parts = f.start(WindowsNode::SessionHelper);
  f.input->set_sessions(1, 2);
  const std::string detached(desktop_texts::session_detached);
  EXPECT_EQ(parts.input->inject_key(0x04, true), std::unexpected(detached));
  EXPECT_EQ(parts.input->release_button(MouseButton::Left), std::unexpected(detached));
  EXPECT_FALSE(parts.input->cross_screen_edge(domain::Screen{}, 0, 0, 1, 0));
  EXPECT_TRUE(f.input->sent_records().empty());
  f.input->set_sessions(2, 2);  // the next helper would be in session 2; this one stays out
  EXPECT_EQ(parts.input->inject_key(0x04, true), std::unexpected(detached));
}

TEST(WindowsDesktop, AttachmentFailuresGiveTheirTextsAndLeaveNoHandleOpen) {
  const struct {
    const char* name;
    std::function<void(SimulatedInputSystem&)> set_up;
    std::string text;
  } cases[] = {
      {"no thread desktop", [](auto& s) { s.fail(Call::ThreadDesktop, 5); },
       "could not get the Windows input thread's desktop: Access is denied"},
      {"input desktop not opened",
       [](auto& s) {
         s.set_input_desktop(u"Winlogon");
         s.fail(Call::OpenInputDesktop, 5);
       },
       "could not open the active Windows desktop: Access is denied"},
      {"input desktop not attached",
       [](auto& s) {
         s.set_input_desktop(u"Winlogon");
         s.fail(Call::SetThreadDesktop, 5);
       },
       "could not attach to the active Windows desktop: Access is denied"},
      {"desktop changed during the move", [](auto& s) { s.fail(Call::DesktopReceivesInput, 5, 2); },
       std::string(desktop_texts::changed_during_input)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    {
      DesktopParts parts = f.start(WindowsNode::SessionHelper);
      c.set_up(*f.input);
      EXPECT_EQ(parts.input->inject_key(0x04, true), std::unexpected(c.text));
      EXPECT_TRUE(f.input->sent_records().empty());
      // The next insertion tries again and succeeds.
      EXPECT_TRUE(parts.input->inject_key(0x04, true));
    }
    EXPECT_EQ(f.open_desktops(), 0u);
  }
}

TEST(WindowsDesktop, ReturningHomeCanFailAndIsTriedAgain) {
  Fixture f;
  DesktopParts parts = f.start(WindowsNode::SessionHelper);
  f.input->set_input_desktop(u"Winlogon");
  ASSERT_TRUE(parts.input->inject_key(0x04, true));
  f.input->set_input_desktop(u"Default");
  f.input->fail(Call::SetThreadDesktop, 5);
  EXPECT_EQ(parts.input->inject_key(0x04, false),
            std::unexpected(
                std::string("could not return to the Windows Node's desktop: Access is denied")));
  EXPECT_EQ(f.open_desktops(), 1u);
  EXPECT_TRUE(parts.input->inject_key(0x04, false));
  EXPECT_EQ(f.open_desktops(), 0u);
}

TEST(WindowsDesktop, OnWinlogonTheClipboardIsRefusedAndTheLayoutIsNotSwitched) {
  Fixture f;
  DesktopParts parts = f.start(WindowsNode::SessionHelper);
  parts.input->set_focus(true);
  f.input->set_foreground_window(0x4242);
  const domain::ClipboardCopy copy{{domain::ClipboardText{"hello"}}, false};
  ASSERT_TRUE(parts.clipboard->write(copy));
  parts.input->switch_layout();
  EXPECT_EQ(f.input->posted_window_messages().size(), 1u);

  f.input->set_input_desktop(u"Winlogon");
  const std::string refused(texts::clipboard_needs_default_desktop);
  EXPECT_EQ(parts.clipboard->read(), std::nullopt);
  EXPECT_EQ(parts.clipboard->change_count(), std::nullopt);
  EXPECT_EQ(parts.clipboard->write(copy), std::unexpected(refused));
  EXPECT_EQ(parts.clipboard->clear(), std::unexpected(refused));
  parts.input->switch_layout();  // answered on Winlogon without posting
  EXPECT_EQ(f.input->posted_window_messages().size(), 1u);
  EXPECT_EQ(f.open_desktops(), 1u);  // only the input thread's

  f.input->set_input_desktop(u"default");  // names compare without ASCII case
  EXPECT_EQ(parts.clipboard->read(), copy);
  EXPECT_TRUE(parts.clipboard->change_count().has_value());
}

TEST(WindowsDesktop, TheConsoleNodesClipboardIsNotGated) {
  Fixture f;
  DesktopParts parts = f.start(WindowsNode::User);
  f.input->set_input_desktop(u"Winlogon");
  const domain::ClipboardCopy copy{{domain::ClipboardText{"x"}}, false};
  EXPECT_TRUE(parts.clipboard->write(copy));
  EXPECT_EQ(parts.clipboard->read(), copy);
}

TEST(WindowsDesktop, PartsOfEachNodeKind) {
  Fixture f;
  auto helper = WindowsDesktop::session_helper(f.system());
  EXPECT_EQ(helper->describe(), "WindowsDesktop { node: session helper }");
  EXPECT_TRUE(helper->supervised());
  auto parts = helper->start();
  ASSERT_TRUE(parts);
  EXPECT_TRUE(parts->pushes_display_changes);
  ASSERT_NE(parts->displays, nullptr);
  EXPECT_EQ(parts->displays->describe(), "WindowsDisplays");
  EXPECT_EQ(dynamic_cast<NoopPortalOutput*>(parts->portal_output.get()), nullptr);
  EXPECT_TRUE(helper->accepts_insertion());
  EXPECT_TRUE(helper->watch_state().get());

  auto user = WindowsDesktop::user(f.system());
  EXPECT_EQ(user->describe(), "WindowsDesktop { node: user }");
  auto user_parts = user->start();
  ASSERT_TRUE(user_parts);
  EXPECT_FALSE(user_parts->pushes_display_changes);
  EXPECT_NE(user_parts->displays, nullptr);
}

TEST(WindowsDesktop, TheSessionHelperDoesNotStartWithoutItsSession) {
  Fixture f;
  f.input->fail(Call::ProcessSessionId, 5);
  auto desktop = WindowsDesktop::session_helper(f.system());
  EXPECT_EQ(desktop->start(),
            std::unexpected(
                std::string("could not identify the Windows Node's session: Access is denied")));
  EXPECT_TRUE(WindowsDesktop::user(f.system())->start().has_value());  // no input thread
}

TEST(WindowsDesktop, DesktopKindsAndTheInputDesktopState) {
  const struct {
    const char* name;
    SystemResult<std::u16string> read;
    std::string_view kind;
  } cases[] = {
      {"Default", std::u16string(u"Default\0", 8), "Default"},
      {"lower case", std::u16string(u"default\0\0", 9), "Default"},
      {"Winlogon", std::u16string(u"WINLOGON\0", 9), "Winlogon"},
      {"another desktop", std::u16string(u"Screen-saver\0", 13), "other"},
      {"no terminating zero", std::u16string(u"Default"), "unknown"},
      {"unreadable", std::unexpected(SystemError{5, "Access is denied"}), "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desktop_kind(c.read), c.kind);
  }

  SimulatedInputSystem system;
  EXPECT_EQ(input_desktop_state(system), "Default");
  EXPECT_TRUE(input_desktop_is_default(system));
  system.set_input_desktop(u"Winlogon");
  EXPECT_EQ(input_desktop_state(system), "Winlogon");
  EXPECT_FALSE(input_desktop_is_default(system));
  system.set_input_desktop(u"Default", std::u16string(u"Default", 7));  // no terminator
  EXPECT_EQ(input_desktop_state(system), std::nullopt);
  system.set_input_desktop(u"Default");
  system.set_sessions(1, 2);
  EXPECT_FALSE(input_desktop_is_default(system));
  EXPECT_EQ(system.accounting().open_desktops, 0u);
}

// Wine 8 answers the receives-input question with error 87 for every desktop: there the desktop
// named Default counts as the one that receives input, and nothing else does.
TEST(WindowsDesktop, ADesktopNamedDefaultReceivesInputWhereTheSystemCannotTell) {
  struct Case {
    const char* name;
    std::u16string desktop;
    std::uint32_t error;
    bool counts;
  };
  const Case cases[] = {
      {"Default, the flag unreadable", u"Default", 87, true},
      {"default in lower case", u"default", 87, true},
      {"Winlogon, the flag unreadable", u"Winlogon", 87, false},
      {"Default, another failure", u"Default", 5, false},
  };
  base::log::TestSink sink;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedInputSystem system;
    system.set_input_desktop(c.desktop);
    system.fail(Call::DesktopReceivesInput, c.error, 10);
    EXPECT_EQ(input_desktop_is_default(system), c.counts);
    EXPECT_EQ(input_desktop_state(system).has_value(), c.counts);
    EXPECT_EQ(system.accounting().open_desktops, 0u);
  }
  // Said at most once per process, whichever call found out first.
  EXPECT_LE(sink.find(base::log::Level::Info, "quillmere_platform::windows",
                      windows_input_texts::input_flag_unreadable)
                .size(),
            1u);
}

}  // namespace
}  // namespace quillmere::platform::windows
