// Showing a toast over the simulated toast calls, the toast mode's argument handling, and the
// notification setting check.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "quillmere/base/log.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/base/utf8.hpp"
#include "quillmere/platform/windows/toast.hpp"

namespace quillmere::platform::windows::windows_notify {
namespace {

using Call = SimulatedToastApi::Call;

const JoinNotice join{42, "00112233445566778899aabbccddeeff", "Desk & <Co>", "123456"};
const SystemError failure{0x80004005, "Unspecified error"};

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WindowsToastShow, AJoinToastIsHandedOverWithItsXmlUnderTheApplicationIdentity) {
  SimulatedToastApi api;
  base::testing::TempFolder folder;
  base::log::TestSink sink;
  ASSERT_TRUE(show_toast(api, ToastNotice{join}, folder.path()));
  ASSERT_EQ(api.shown().size(), 1u);
  EXPECT_EQ(api.shown()[0].app_id, u"net.quillmere.Quillmere");
  EXPECT_EQ(base::utf8::from_utf16(api.shown()[0].xml),
            "<toast activationType=\"protocol\" "
            "launch=\"quillmere://join-request/42?token=00112233445566778899aabbccddeeff\">"
            "<visual><binding template=\"ToastGeneric\"><text>Quillmere</text>"
            "<text>Desk &amp; &lt;Co&gt; wants to join this Mesh. Code 123 456.</text>"
            "</binding></visual></toast>");
  EXPECT_EQ(api.initialized(), 0);
  EXPECT_EQ(api.live_objects(), 0u);
  EXPECT_EQ(read_all(folder.path() / "Quillmere" / "join-notification.log"),
            "request=42 join-request toast was accepted\n");
  const auto shown = sink.find(base::log::Level::Info, "quillmere_core::desktop::windows_notify",
                               "showed Windows notification");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].field("label"), "request=42 join-request toast");
}

TEST(WindowsToastShow, AnUpdateToastFollowsTheFirstPreferredLanguage) {
  const struct {
    const char* name;
    std::optional<std::u16string> languages;
    const char* title;
  } cases[] = {
      {"Russian first", std::u16string(u"ru-RU\0en-US\0\0", 14), "Доступно обновление Quillmere"},
      {"English first", std::u16string(u"en-GB\0ru-RU\0\0", 14), "Quillmere update available"},
      {"none readable", std::nullopt, "Quillmere update available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedToastApi api;
    api.set_languages(c.languages);
    ASSERT_TRUE(show_toast(api, ToastNotice{UpdateNotice{"2.0"}}, std::nullopt));
    ASSERT_EQ(api.shown().size(), 1u);
    const std::string xml = base::utf8::from_utf16(api.shown()[0].xml);
    EXPECT_NE(xml.find(std::string("<text>") + c.title + "</text>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("launch=\"quillmere://open\""), std::string::npos);
  }
}

TEST(WindowsToastShow, EachFailureIsLoggedAndWrittenToThePerUserLog) {
  const struct {
    const char* name;
    std::function<void(SimulatedToastApi&)> set_up;
    std::optional<std::string> error;  // none: shown
  } cases[] = {
      {"runtime", [](auto& a) { a.fail(Call::Initialize, failure); }, "Unspecified error"},
      {"identity", [](auto& a) { a.fail(Call::AppId, failure); }, "Unspecified error"},
      {"toast", [](auto& a) { a.fail(Call::CreateToast, failure); }, "Unspecified error"},
      {"notifier", [](auto& a) { a.fail(Call::CreateNotifier, failure); },
       "toast identity unavailable: Unspecified error"},
      {"switched off", [](auto& a) { a.set_setting(1); },
       "Windows notifications are disabled (NotificationSetting(1))"},
      {"setting unreadable", [](auto& a) { a.fail(Call::Setting, failure); },
       "could not read the Windows notification setting: Unspecified error"},
      {"no setting to read",
       [](auto& a) {
         a.fail(Call::Setting, SystemError{element_not_found, "Element not found"});
       },
       std::nullopt},
      {"refused", [](auto& a) { a.fail(Call::Show, failure); },
       "toast was refused: Unspecified error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedToastApi api;
    c.set_up(api);
    base::testing::TempFolder folder;
    base::log::TestSink sink;
    const auto result = show_toast(api, ToastNotice{UpdateNotice{"3.1"}}, folder.path());
    EXPECT_EQ(api.initialized(), 0);
    EXPECT_EQ(api.live_objects(), 0u);
    const std::string line = read_all(folder.path() / "Quillmere" / "update-notification.log");
    if (!c.error) {
      EXPECT_TRUE(result);
      EXPECT_EQ(api.shown().size(), 1u);
      EXPECT_EQ(line, "version=3.1 update toast was accepted\n");
      continue;
    }
    EXPECT_EQ(result, std::unexpected(*c.error));
    EXPECT_TRUE(api.shown().empty());
    EXPECT_EQ(line, "version=3.1 update toast failed: " + *c.error + "\n");
    const auto warned = sink.find(base::log::Level::Warn, "quillmere_core::desktop::windows_notify",
                                  "could not show Windows notification");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("error"), *c.error);
    EXPECT_EQ(warned[0].field("label"), "version=3.1 update toast");
  }
}

TEST(WindowsToastShow, WithoutALocalAppDataFolderTheToastIsShownWithoutALogLine) {
  SimulatedToastApi api;
  base::log::TestSink sink;
  EXPECT_TRUE(show_toast(api, ToastNotice{join}, std::nullopt));
  EXPECT_EQ(api.shown().size(), 1u);
  EXPECT_FALSE(sink.contains(base::log::Level::Warn, ""));
}

TEST(WindowsToastShow, TheToastModeReadsItsNoticeAndAJoinTokenFromStandardInput) {
  const std::string update_hex = encode_hex(to_json(ToastNotice{UpdateNotice{"1.2"}}));
  const std::string tokenless = encode_hex(to_json(without_token(ToastNotice{join})));
  std::string upper = update_hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string input;
    std::optional<std::string> error;  // none: shown
  } cases[] = {
      {"no notice", {}, "", "missing Windows notification"},
      {"update", {update_hex, "off"}, "", std::nullopt},
      {"upper-case digits", {upper}, "", std::nullopt},
      {"odd digits", {update_hex.substr(1)}, "", "odd number of digits"},
      {"not hexadecimal", {"7g"}, "", "invalid character \"g\" at position 1"},
      {"trailing text",
       {update_hex + encode_hex(" x")},
       "",
       "trailing characters at line 1 column 30"},
      {"join, token on the input", {tokenless, "on"}, join.token + "\n", std::nullopt},
      {"join, token without a line end", {tokenless}, join.token, std::nullopt},
      {"join, no token", {tokenless}, "", "missing join-request token on standard input"},
      {"join, overlong token",
       {tokenless},
       std::string(300, 'a'),
       "missing join-request token on standard input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedToastApi api;
    std::istringstream input(c.input);
    const auto ended = run_toast_helper(c.arguments, api, input);
    if (c.error) {
      ASSERT_FALSE(ended);
      EXPECT_EQ(ended.error(), *c.error);
      EXPECT_TRUE(api.shown().empty());
      continue;
    }
    ASSERT_TRUE(ended) << ended.error();
    ASSERT_EQ(api.shown().size(), 1u);
    if (c.input.empty()) continue;
    EXPECT_NE(base::utf8::from_utf16(api.shown()[0].xml).find("?token=" + join.token),
              std::string::npos);
  }
}

TEST(WindowsToastShow, TheHelpersCommandLineHoldsNoTokenAndNoSpaceOrQuote) {
  JoinNotice tricky = join;
  tricky.display_name = "a \"quoted\" name with spaces";
  const ToastNotice notice{tricky};
  const std::string hex = encode_hex(to_json(without_token(notice)));
  const std::string line = toast_command_line(hex, "off");
  EXPECT_EQ(line, "quillmere-core --windows-toast " + hex + " off");
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(line.find(join.token), std::string::npos);
  EXPECT_EQ(line.find(encode_hex(join.token)), std::string::npos);
  auto back = notice_from_argument(hex);
  ASSERT_TRUE(back);
  JoinNotice expected = tricky;
  expected.token.clear();
  EXPECT_EQ(*back, ToastNotice{expected});
  EXPECT_EQ(without_token(ToastNotice{UpdateNotice{"1"}}), ToastNotice{UpdateNotice{"1"}});
}

}  // namespace
}  // namespace quillmere::platform::windows::windows_notify
