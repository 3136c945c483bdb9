// Protected request types, the lock badge and the removal texts.
#include <gtest/gtest.h>

#include "quillmere/configurator_kit/protected_actions.hpp"
#include "quillmere/configurator_kit/removal_text.hpp"

namespace quillmere::configurator_kit {
namespace {

TEST(ProtectedActions, ExactlyTheElevenTypes) {
  for (const char* type : {"SetClipboardSharing", "JoinDiscoveredNode", "SetListenAddress",
                           "SetNetworkAccess", "SetLanDiscovery", "ReloadPortals", "RemoveMember",
                           "ApproveJoin", "RemoveNode", "LeaveMesh", "JoinMesh"})
    EXPECT_TRUE(ProtectedActions::contains(type)) << type;
  for (const char* type : {"approveJoin", "SetHopSettings", "RejectJoin", "Subscribe", "",
                           "JoinMesh ", "SetCrashReporting"})
    EXPECT_FALSE(ProtectedActions::contains(type)) << type;
}

TEST(LockMark, ClosedLockAsksToUnlockOpenLockToLock) {
  EXPECT_EQ(LockMark::look(true), (LockMarkLook{U'\uE72E', Msg::SessionUnlock}));
  EXPECT_EQ(LockMark::look(false), (LockMarkLook{U'\uE785', Msg::SessionLock}));
  EXPECT_EQ(Loc("en")[LockMark::look(true).accessible_name], "Unlock protected actions");
}

TEST(RemovalText, ByCode) {
  const Loc en("en");
  using F = IpcFailure;
  using R = RemovalText::RegistrationFailure;
  struct Case {
    const char* name;
    std::int32_t code;
    std::optional<F> failure;
    std::optional<R> registration;
    std::string text;
  };
  const std::string left =
      "Quillmere left the group, but Windows kept part of its background setup (the service, the "
      "quillmere: link handler or the Start-menu entry).";
  const Case cases[] = {
      {"no result", 30, F{"not_connected", "pipe gone"}, std::nullopt,
       "Could not get a removal result from the Quillmere service."},
      {"refused with a known code", 31, F{"permission_denied", "x"}, std::nullopt,
       "The Quillmere service refused this request."},
      {"refused with a detail", 31, F{"other", "disk full"}, std::nullopt, "disk full"},
      {"removal_failed", 31, F{"removal_failed", "x"}, std::nullopt,
       "The Quillmere service could not remove itself."},
      {"refused without a failure", 31, std::nullopt, std::nullopt,
       "The Quillmere service could not remove itself."},
      {"unexpected answer", 32, std::nullopt, std::nullopt,
       "The Quillmere service gave an unexpected answer."},
      {"declined", 34, std::nullopt, R{1223, std::nullopt},
       "Quillmere left the group, but the administrator approval to remove its Windows "
       "registration was declined."},
      {"not the installed copy", 33, std::nullopt, R{11, "C:\\Temp"},
       "Open Quillmere from its folder in Program Files to uninstall it."},
      {"part left, with a detail", 33, std::nullopt,
       R{15,
         "  Could not delete the service: "
         "access is denied (5)\r\n"},
       left + "\nCould not delete the service: access is denied (5)"},
      {"part left, blank detail", 33, std::nullopt, R{15, " "}, left},
      {"part left, no registration failure", 33, std::nullopt, std::nullopt, left},
      {"an unknown code", 99, std::nullopt, R{1, "x"}, left + "\nx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RemovalText::for_removal(en, c.code, c.failure, c.registration), c.text);
  }
}

}  // namespace
}  // namespace quillmere::configurator_kit
