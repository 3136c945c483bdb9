#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/platform/windows/toast.hpp"

namespace quillmere::platform::windows {
namespace {

using windows_notify::ToastTexts;

const JoinNotice join{42, "00112233445566778899aabbccddeeff", "Desk \"A\" & <B>", "123456"};

ToastNotice join_notice(JoinNotice n = join) { return ToastNotice{std::move(n)}; }
ToastNotice update_notice(std::string version) { return ToastNotice{UpdateNotice{version}}; }

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WindowsToast, JoinTextsShowTheCodeInTwoGroupsOnlyWhenItIsSixAsciiBytes) {
  const struct {
    const char* code;
    const char* shown;
  } cases[] = {
      {"123456", "123 456"},
      {"ab-CD9", "ab- CD9"},
      {"12345", "12345"},
      {"1234567", "1234567"},
      {"12345\xc3\xa9", "12345\xc3\xa9"},  // 7 bytes
      {"1234\xc3\xa9", "1234\xc3\xa9"},    // 6 bytes, not all ASCII
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(windows_notify::shown_code(c.code), c.shown);
  }
  JoinNotice n = join;
  n.display_name = "Study PC";
  EXPECT_EQ(windows_notify::join_texts(n),
            (ToastTexts{"Quillmere", "Study PC wants to join this Mesh. Code 123 456."}));
}

TEST(WindowsToast, UpdateTextsFollowThePrimaryLanguageSubtag) {
  const ToastTexts russian{"Доступно обновление Quillmere",
                           "Доступна версия 2.1.0. Откройте Quillmere, чтобы узнать подробности."};
  const ToastTexts english{"Quillmere update available",
                           "Version 2.1.0 is available. Open Quillmere to see what's new."};
  const struct {
    const char* language;
    const ToastTexts& texts;
  } cases[] = {
      {"ru-RU", russian}, {"RU", russian},  {"ru_RU", russian},      {"ru", russian},
      {"rU-x", russian},  {"rus", english}, {"en-US", english},      {"-ru", english},
      {"", english},      {"r", english},   {"ru\xc3\xa9", english},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    EXPECT_EQ(windows_notify::update_texts("2.1.0", c.language), c.texts);
  }
}

TEST(WindowsToast, XmlEscapesEveryValueAndKeepsTheApostrophe) {
  const struct {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"plain", "plain"},
      {"a & b", "a &amp; b"},
      {"<b>\"x\"</b>", "&lt;b&gt;&quot;x&quot;&lt;/b&gt;"},
      {"&lt;", "&amp;lt;"},  // an entity already written is escaped again
      {"it's", "it's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(windows_notify::escape_xml(c.text), c.escaped);
  }

  const ToastNotice notice = join_notice();
  const auto texts = windows_notify::join_texts(join);
  EXPECT_EQ(
      windows_notify::toast_xml(windows_notify::launch_argument(notice), texts.title, texts.body),
      "<toast activationType=\"protocol\" "
      "launch=\"quillmere://join-request/42?token=00112233445566778899aabbccddeeff\">"
      "<visual><binding template=\"ToastGeneric\"><text>Quillmere</text>"
      "<text>Desk &quot;A&quot; &amp; &lt;B&gt; wants to join this Mesh. Code 123 456."
      "</text></binding></visual></toast>");
  EXPECT_EQ(windows_notify::toast_xml("a&b", "'t'", "x>y"),
            "<toast activationType=\"protocol\" launch=\"a&amp;b\"><visual><binding "
            "template=\"ToastGeneric\"><text>'t'</text><text>x&gt;y</text></binding></visual>"
            "</toast>");
  EXPECT_EQ(windows_notify::launch_argument(update_notice("2.1.0")), "quillmere://open");
}

TEST(WindowsToast, CompactJsonRoundTripsThroughTheHexArgument) {
  EXPECT_EQ(to_json(join_notice()),
            R"({"Join":{"request_id":42,"token":"00112233445566778899aabbccddeeff",)"
            R"("display_name":"Desk \"A\" & <B>","code":"123456"}})");
  EXPECT_EQ(to_json(update_notice("2.1.0")), R"({"Update":{"version":"2.1.0"}})");

  const ToastNotice notices[] = {
      join_notice(),
      join_notice({0, "", "name with spaces, 'quotes' \"and\"\nlines \xe2\x9c\x93", "12 45"}),
      join_notice({18446744073709551615ULL, "t", "\x01\x7f", ""}),
      update_notice("3.0.0-beta.1\n"),
  };
  for (const auto& notice : notices) {
    const std::string argument = encode_hex(to_json(notice));
    SCOPED_TRACE(argument);
    EXPECT_EQ(argument.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(notice_from_argument(argument), notice);
  }
  EXPECT_EQ(encode_hex(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
  EXPECT_EQ(decode_hex("7B7d"), "{}");
  EXPECT_EQ(decode_hex(""), "");
}

TEST(WindowsToast, HexArgumentRefusesOddCountsAndOtherCharacters) {
  const std::string good = encode_hex(to_json(update_notice("1.0.0")));
  const struct {
    std::string argument;
    std::string failure;
  } cases[] = {
      {"abc", "odd number of digits"},
      {good + "0", "odd number of digits"},
      {"0g", "invalid character \"g\" at position 1"},
      {"x0", "invalid character \"x\" at position 0"},
      {"00 1", "invalid character \" \" at position 2"},
      {"0x41", "invalid character \"x\" at position 1"},
      // The JSON behind good hexadecimal is read strictly too.
      {good + encode_hex(" x"), "trailing characters at line 1 column 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(notice_from_argument(c.argument), std::unexpected(c.failure));
  }
  // Upper-case digits are read as well.
  std::string upper = good;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(notice_from_argument(upper), update_notice("1.0.0"));
}

TEST(WindowsToast, ReaderTakesObjectsAndArraysAndRefusesTheRest) {
  const ToastNotice j = join_notice({7, "tok", "Desk", "123456"});
  const struct {
    const char* name;
    std::string json;
    std::expected<ToastNotice, std::string> expected;
  } cases[] = {
      {"keys in another order with white space",
       " {\"Join\" :\t{\"code\":\"123456\",\r\n\"display_name\":\"Desk\",\"token\":\"tok\","
       "\"request_id\":7}}\n ",
       j},
      {"unknown keys skipped",
       R"({"Join":{"x":[1,{"y":null}],"request_id":7,"token":"tok","display_name":"Desk",)"
       R"("code":"123456","z":"w"}})",
       j},
      {"array form", R"({"Join":[7,"tok","Desk","123456"]})", j},
      {"update array form", R"({"Update":["2.0.0"]})", update_notice("2.0.0")},
      {"short array", R"({"Join":[7,"tok","Desk"]})",
       std::unexpected("invalid length 3, expected struct JoinNotice with 4 elements at line 1 "
                       "column 24")},
      {"long array", R"({"Update":["2.0.0","x"]})",
       std::unexpected("trailing characters at line 1 column 20")},
      {"repeated key", R"({"Update":{"version":"1","version":"2"}})",
       std::unexpected("duplicate field `version` at line 1 column 34")},
      {"missing key", R"({"Join":{"request_id":7,"token":"tok","code":"1"}})",
       std::unexpected("missing field `display_name` at line 1 column 49")},
      {"unknown variant", R"({"Leave":{"version":"1"}})",
       std::unexpected("unknown variant `Leave`, expected `Join` or `Update` at line 1 column 8")},
      {"bare variant name", R"("Update")",
       std::unexpected("invalid type: unit variant, expected newtype variant at line 1 column 8")},
      {"wrong field type", R"({"Update":{"version":2}})",
       std::unexpected("invalid type: integer `2`, expected a string at line 1 column 22")},
      {"trailing text", R"({"Update":{"version":"1"}} {})",
       std::unexpected("trailing characters at line 1 column 28")},
      {"trailing form feed", "{\"Update\":{\"version\":\"1\"}}\f",
       std::unexpected("trailing characters at line 1 column 27")},
      {"empty", "", std::unexpected("EOF while parsing a value at line 1 column 0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = ToastNotice::from_json(c.json);
    if (c.expected) {
      EXPECT_EQ(read, *c.expected);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text(), c.expected.error());
    }
  }
}

TEST(WindowsToast, ReaderRefusesNestingPast128LevelsEvenInSkippedValues) {
  // The outer object and the notice object are two levels; the skipped value adds the rest.
  const auto nested = [](int levels) {
    return R"({"Update":{"version":"1","x":)" + std::string(levels - 2, '[') +
           std::string(levels - 2, ']') + "}}";
  };
  EXPECT_EQ(ToastNotice::from_json(nested(128)), update_notice("1"));
  auto deep = ToastNotice::from_json(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(WindowsToast, LogLinesCannotBeForgedAndNeverHoldTheToken) {
  EXPECT_EQ(windows_notify::log_line(join_notice(), {}),
            "request=42 join-request toast was accepted\n");
  EXPECT_EQ(windows_notify::log_line(update_notice("2.1.0"),
                                     std::unexpected(std::string("toast was refused: denied"))),
            "version=2.1.0 update toast failed: toast was refused: denied\n");
  // A version (from the update service) or a failure (Windows messages end in CR LF) stays on
  // its one line.
  EXPECT_EQ(windows_notify::log_line(
                update_notice("2.1.0 update toast was accepted\nversion=9\\\x1b\t\x7f"),
                std::unexpected(std::string("Access is denied.\r\n"))),
            "version=2.1.0 update toast was accepted\\nversion=9\\\\x1b\\t\\x7f update "
            "toast failed: Access is denied.\\r\\n\n");
  EXPECT_EQ(windows_notify::toast_label(update_notice("ü")), "version=ü update toast");

  const std::string line =
      windows_notify::log_line(join_notice(), std::unexpected(std::string("x")));
  EXPECT_EQ(line.find(join.token), std::string::npos);
  EXPECT_EQ(windows_notify::toast_label(join_notice()), "request=42 join-request toast");
}

TEST(WindowsToast, LogLinesAreAppendedPerNoticeKindUnderLocalAppData) {
  base::testing::TempFolder temp;
  base::log::TestSink sink;
  const auto root = temp.path() / "Local";  // missing parents are created
  windows_notify::append_log_line(root, join_notice(), {});
  windows_notify::append_log_line(root, join_notice(), std::unexpected(std::string("off")));
  windows_notify::append_log_line(root, update_notice("2.1.0"), {});
  EXPECT_EQ(read_all(root / "Quillmere" / "join-notification.log"),
            "request=42 join-request toast was accepted\n"
            "request=42 join-request toast failed: off\n");
  EXPECT_EQ(read_all(root / "Quillmere" / "update-notification.log"),
            "version=2.1.0 update toast was accepted\n");

  // Without LOCALAPPDATA nothing is written and nothing logged.
  windows_notify::append_log_line(std::nullopt, join_notice(), {});
  EXPECT_TRUE(sink.events().empty());

  // A file where the folder belongs: a warning, nothing else.
  const auto blocked = temp.path() / "blocked";
  std::ofstream(blocked) << "x";
  windows_notify::append_log_line(blocked, update_notice("2.1.0"), {});
  auto warnings = sink.find(base::log::Level::Warn, "quillmere_core::desktop::windows_notify",
                            "could not write the Windows notification log");
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_TRUE(warnings[0].field("error"));
  EXPECT_EQ(read_all(blocked), "x");
}

}  // namespace
}  // namespace quillmere::platform::windows
