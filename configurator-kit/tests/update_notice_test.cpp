// Which offered download links the update notice keeps.
#include "quillmere/configurator_kit/update_notice.hpp"

#include <gtest/gtest.h>

namespace quillmere::configurator_kit {
namespace {

TEST(SafeDownloadUri, OnlyAbsoluteHttpsWithAHostAndNoUserInformation) {
  struct Case {
    const char* name;
    std::optional<std::string_view> text;
    std::optional<std::string_view> kept;
  };
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"https with a path", "https://downloads.example.com/quillmere/0.2.0.msi",
       "https://downloads.example.com/quillmere/0.2.0.msi"},
      {"upper-case scheme and host", "HTTPS://Downloads.Example.COM/Setup.msi",
       "https://downloads.example.com/Setup.msi"},
      {"port, query and fragment", "https://example.com:8443/get?v=2#notes",
       "https://example.com:8443/get?v=2#notes"},
      {"host alone", "https://example.com", "https://example.com"},
      {"IPv6 literal", "https://[2001:db8::1]:443/x", "https://[2001:db8::1]:443/x"},
      {"http", "http://example.com/setup.msi", std::nullopt},
      {"file", "file:///C:/Windows/System32/cmd.exe", std::nullopt},
      {"a program's own scheme", "ms-settings:windowsupdate", std::nullopt},
      {"javascript", "javascript:alert(1)", std::nullopt},
      {"no host", "https:///setup.msi", std::nullopt},
      {"no authority", "https:example.com/setup.msi", std::nullopt},
      {"a user name", "https://user@example.com/setup.msi", std::nullopt},
      {"a user name and password", "https://user:secret@example.com/", std::nullopt},
      {"an at-sign hiding the host", "https://example.com@evil.example/", std::nullopt},
      {"relative", "/downloads/setup.msi", std::nullopt},
      {"relative without a slash", "setup.msi", std::nullopt},
      {"space", "https://example.com/set up.msi", std::nullopt},
      {"backslash", "https://example.com\\@evil.example/", std::nullopt},
      {"control character", "https://example.com/\nsetup", std::nullopt},
      {"bad escape", "https://example.com/%zz", std::nullopt},
      {"port out of range", "https://example.com:70000/", std::nullopt},
      {"port not a number", "https://example.com:80a/", std::nullopt},
      {"unclosed IP literal", "https://[::1/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kept = UpdateNotice::safe_download_uri(c.text);
    EXPECT_EQ(kept ? std::optional<std::string_view>(*kept) : std::nullopt, c.kept);
  }
}

}  // namespace
}  // namespace quillmere::configurator_kit
