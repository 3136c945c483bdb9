// The text tables and their lookup: both tables complete and in step, the language choice, the
// failure texts and the status texts.
#include "quillmere/configurator_kit/loc/loc.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "loc/tables.hpp"
#include "quillmere/configurator_kit/loc/loc_status.hpp"

namespace quillmere::configurator_kit {
namespace {

using loc_tables::english;
using loc_tables::russian;

// How often each placeholder ({0}, {1}, …) stands in a text.
std::map<std::string, int> placeholders(std::string_view text) {
  std::map<std::string, int> found;
  static const std::regex placeholder(R"(\{\d+\})");
  const std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), placeholder);
       it != std::sregex_iterator(); ++it)
    ++found[it->str()];
  return found;
}

bool has_letters(std::string_view text) {
  for (unsigned char c : text)
    if (std::isalpha(c)) return true;
  return false;
}

TEST(LocTables, EveryIdHasBothTextsWithTheSamePlaceholders) {
  for (std::size_t i = 0; i < msg_count; ++i) {
    SCOPED_TRACE(english[i].name);
    ASSERT_EQ(static_cast<std::size_t>(english[i].id), i);
    ASSERT_EQ(static_cast<std::size_t>(russian[i].id), i);
    EXPECT_FALSE(english[i].text.empty());
    EXPECT_FALSE(russian[i].text.empty());
    EXPECT_EQ(placeholders(russian[i].text), placeholders(english[i].text))
        << english[i].text << "\n"
        << russian[i].text;
  }
}

TEST(LocTables, TextsWithoutWordsAreTheSameInBothAndTheRestIsTranslated) {
  for (Msg id : {Msg::WindowTitle, Msg::FeedbackMessageCount, Msg::StatusDeviceNone,
                 Msg::ArrangementResolution, Msg::ArrangementCrossing})
    EXPECT_EQ(russian[static_cast<std::size_t>(id)].text,
              english[static_cast<std::size_t>(id)].text);
  // Outside the product name and the wordless texts, no Russian text is the English one.
  for (std::size_t i = 0; i < msg_count; ++i) {
    const std::string stripped =
        std::regex_replace(std::string(english[i].text), std::regex(R"(\{\d\}|Quillmere)"), "");
    if (has_letters(stripped)) {
      EXPECT_NE(russian[i].text, english[i].text) << english[i].name;
    }
  }
}

TEST(LocTables, TheWordingsThatDifferBeyondTranslation) {
  const Loc ru("ru");
  EXPECT_EQ(ru[Msg::FeedbackMessageRemaining], "Символов до минимума: {0}");
  EXPECT_EQ(ru[Msg::FeedbackMessageRemainingOne], "Нужен ещё {0} символ");
  EXPECT_EQ(ru.format(Msg::PortalNewerMessage, {"Aurora", "1.0", "1.2"}),
            "Aurora: используется ваша копия (версия 1.0), но в Quillmere есть более новая "
            "(версия 1.2). Удалите свою копию, чтобы использовать встроенную.");
  EXPECT_EQ(ru.format(Msg::FirewallNoticeNamed, {"Guard"}),
            "Входящими подключениями на этом компьютере управляет Guard. Чтобы другие устройства "
            "могли подключаться, разрешите Quillmere в Guard.");
  EXPECT_EQ(ru[Msg::RequestTimeLeft], "Осталось {0}");
  EXPECT_EQ(ru.format(Msg::ChipSharingCount, {2, 3}), "Общий доступ · 2 из 3");
}

TEST(LocCulture, TheVariableChoosesTheLanguageWhenItNamesACulture) {
  struct Case {
    const char* name;
    std::optional<std::string_view> variable;
    std::string_view ui;
    std::string_view culture;
    std::string_view language;
  };
  const Case cases[] = {
      {"region", "ru-RU", "en-US", "ru-RU", "ru"},
      {"language only", "ru", "en-US", "ru", "ru"},
      {"another language", "uk", "ru-RU", "uk", "en"},
      {"blank", "   ", "ru-RU", "ru-RU", "ru"},
      {"empty", "", "de-DE", "de-DE", "en"},
      {"unset with a Russian interface", std::nullopt, "ru-RU", "ru-RU", "ru"},
      {"no culture of that name", "klingon-x", "ru-RU", "ru-RU", "ru"},
      {"no language of that code", "qq-RU", "en-GB", "en-GB", "en"},
      {"an upper-case tag", "RU-ru", "en-US", "RU-ru", "ru"},
      {"a script subtag", "sr-Latn-RS", "ru", "sr-Latn-RS", "en"},
      {"invariant interface", std::nullopt, "", "", "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string culture = Loc::resolve_culture(c.variable, c.ui);
    EXPECT_EQ(culture, c.culture);
    const Loc loc(culture);
    EXPECT_EQ(loc.language(), c.language);
    EXPECT_EQ(loc[Msg::NavGroup], c.language == "ru" ? "Группа" : "Group");
  }
}

TEST(LocFormat, NumbersAreInvariantAndPlaceholdersFilledInPlace) {
  const Loc en("en-US");
  EXPECT_EQ(en.format(Msg::FeedbackMessageCount, {4501, 5000}), "4501 / 5000");
  EXPECT_EQ(en.format(Msg::ArrangementCrossing, {"Left", -3, "B"}), "Left · -3 (B)");
  EXPECT_EQ(fill_placeholders("{1}{{0}}{0}{2}", {"a", "b"}), "b{0}a{2}");
  EXPECT_EQ(en.group_digits(0), "0");
  EXPECT_EQ(en.group_digits(4501), "4,501");
  EXPECT_EQ(en.group_digits(1234567), "1,234,567");
  EXPECT_EQ(Loc("ru-RU").group_digits(5000), "5\u00A0000");
}

TEST(LocFailure, EachKnownCodeHasItsOwnTextWhateverTheDetail) {
  const std::pair<const char*, const char*> codes[] = {
      {"not_connected", "Not connected to the Quillmere service."},
      {"unexpected_response", "The Quillmere service gave an unexpected answer."},
      {"permission_denied", "The Quillmere service refused this request."},
      {"elevation_required", "Unlock Quillmere to make this change."},
      {"elevation_refused", "The Node refused to unlock this session. Try unlocking again."},
      {"elevation_launch_failed", "Windows could not start the Quillmere elevation helper."},
      {"invalid_address", "Enter a valid hostname or IP address. You can also specify a port."},
      {"host_not_found", "Host not found. Check the hostname and try again."},
      {"mesh_stopped", "Resume sharing to manage join requests."},
      {"already_in_mesh", "Leave your current group before joining another."},
      {"discovery_lost", "This device is no longer visible on the network."},
      {"join_unreachable", "The other device could not be reached."},
      {"join_rejected", "The other device rejected the join request."},
      {"join_expired", "The join request expired."},
      {"join_name_conflict", "The group already has a device with this name."},
      {"join_failed", "The join request could not be completed."},
      {"join_request_ended", "This join request is no longer pending."},
      {"removal_failed", "Couldn’t change who belongs to the group."},
      {"screen_active", "The display is connected, so it can't be forgotten."},
      {"screen_not_found", "The display is already gone from the arrangement."},
      {"unsupported", "Quillmere can't change this on this computer."},
      {"invalid_listen_address",
       "Enter an IP address, optionally with a port, such as 0.0.0.0:9240."},
  };
  const Loc en("en");
  for (const auto& [code, text] : codes) {
    EXPECT_TRUE(Loc::message_for(code)) << code;
    EXPECT_EQ(en.for_failure(code, "the service's own words"), text);
  }
  EXPECT_EQ(Loc("ru").for_failure("join_expired", "x"),
            "Срок действия запроса на присоединение истёк.");
}

TEST(LocFailure, OtherCodesShowTheDetailElseTheGenericText) {
  const Loc en("en");
  EXPECT_EQ(en.for_failure("portal_not_found", "No such Portal"), "No such Portal");
  EXPECT_EQ(en.for_failure("Join_Expired", "as sent"), "as sent");
  EXPECT_EQ(en.for_failure(std::nullopt, "  detail kept as is "), "  detail kept as is ");
  EXPECT_EQ(en.for_failure("other", "  \t"), "Something went wrong.");
  EXPECT_EQ(en.for_failure(std::nullopt, ""), "Something went wrong.");
  EXPECT_EQ(Loc("ru").for_failure("other", "\u00A0"), "Что-то пошло не так.");
  EXPECT_FALSE(Loc::message_for(std::nullopt));
  EXPECT_FALSE(Loc::message_for(""));
}

// The service words its reasons for skipping a package in English; its two platform judgements
// are shown in the window's language, any other reason as it came.
TEST(LocSkippedReason, ThePlatformJudgementsAreTranslatedAndOtherReasonsKept) {
  const Loc en("en"), ru("ru");
  const struct {
    std::string_view reason, english, russian;
  } cases[] = {
      {"needs Windows 10.0.22000", "needs Windows 10.0.22000",
       "требуется Windows 10.0.22000 или новее"},
      {"needs macOS 14.0", "needs macOS 14.0", "требуется macOS 14.0 или новее"},
      {"needs Windows 10.0.19041.1", "needs Windows 10.0.19041.1",
       "требуется Windows 10.0.19041.1 или новее"},
      {"not built for this platform", "not built for this platform",
       "пакет собран не для этой системы"},
      // Not the judgement's shape: kept word for word.
      {"needs Windows 10", "needs Windows 10", "needs Windows 10"},
      {"needs Windows 1.2.3.4.5", "needs Windows 1.2.3.4.5", "needs Windows 1.2.3.4.5"},
      {"needs Windows 10..0", "needs Windows 10..0", "needs Windows 10..0"},
      {"needs Windows 10.0.", "needs Windows 10.0.", "needs Windows 10.0."},
      {"needs Linux 6.1", "needs Linux 6.1", "needs Linux 6.1"},
      {"needs Windows 10.0 now", "needs Windows 10.0 now", "needs Windows 10.0 now"},
      {"not a valid archive", "not a valid archive", "not a valid archive"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(en.for_skipped_reason(c.reason), c.english) << c.reason;
    EXPECT_EQ(ru.for_skipped_reason(c.reason), c.russian) << c.reason;
  }
}

TEST(LocStatusTexts, TimeLeftInMinutesAndTwoDigitSeconds) {
  const Loc en("en");
  const std::pair<std::int64_t, const char*> cases[] = {
      {-5, "Time’s up"},        {0, "Time’s up"},          {1, "Time left 0:01"},
      {59, "Time left 0:59"},   {60, "Time left 1:00"},    {65, "Time left 1:05"},
      {600, "Time left 10:00"}, {3599, "Time left 59:59"}, {3600, "Time left 60:00"},
  };
  for (const auto& [seconds, text] : cases)
    EXPECT_EQ(LocStatus::time_left(en, seconds), text) << seconds;
  EXPECT_EQ(LocStatus::time_left(Loc("ru"), 65), "Осталось 1:05");
  EXPECT_EQ(LocStatus::time_left(Loc("ru"), 0), "Время истекло");
}

TEST(LocStatusTexts, ChipDeviceWarningAndAvailability) {
  const Loc en("en");
  StatusOverview overview;
  EXPECT_EQ(LocStatus::chip(en, overview), "");
  overview.chip = StatusChip::Sharing;
  EXPECT_EQ(LocStatus::chip(en, overview), "Sharing");
  overview.devices_online = std::pair{2, 3};
  EXPECT_EQ(LocStatus::chip(en, overview), "Sharing · 2 of 3 online");
  overview.chip = StatusChip::ControlOnly;
  EXPECT_EQ(LocStatus::chip(en, overview), "Control-only");

  EXPECT_EQ(LocStatus::device(en, std::nullopt), "—");
  EXPECT_EQ(LocStatus::device(en, DeviceName::this_pc()), "This PC");
  EXPECT_EQ(LocStatus::device(en, DeviceName::member(" Desk ")), " Desk ");
  EXPECT_EQ(DeviceName::member("Desk").to_string(), "Member { Name = Desk }");
  EXPECT_EQ(DeviceName::this_pc().to_string(), "ThisPc { }");

  EXPECT_EQ(LocStatus::warning(en, StatusWarning::CouldNotStart, "port in use"),
            "Sharing couldn't start: port in use");
  EXPECT_EQ(LocStatus::warning(en, StatusWarning::CouldNotStart, std::nullopt),
            "Sharing couldn't start: ");
  EXPECT_EQ(LocStatus::warning(en, StatusWarning::ControlOnly, "ignored"),
            "This PC can't send its keyboard and mouse to other Devices.");

  EXPECT_EQ(LocStatus::availability(en, MemberAvailability::Offline), "Offline");
  EXPECT_EQ(LocStatus::availability(en, MemberAvailability::Online), "Online");
  EXPECT_EQ(LocStatus::availability(en, MemberAvailability::NoInput), "Online · Input unavailable");
  EXPECT_EQ(LocStatus::availability(en, static_cast<MemberAvailability>(7)),
            "Online · Input unavailable");
}

}  // namespace
}  // namespace quillmere::configurator_kit
