#include "quillmere/package/version.hpp"

#include <gtest/gtest.h>

namespace quillmere::package {
namespace {

TEST(SemVerParse, AcceptsAndRefusesWithTheQuotedText) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"1.2.3", true},
      {"0.0.0", true},
      {"1.2.3-alpha.1", true},
      {"1.2.3-0.3.7", true},
      {"1.2.3+build.5", true},
      {"1.2.3-rc.1+exp.sha.5114f85", true},
      {"1.2.3+build.007", true},
      {"1.2.3-x-y--z", true},
      {"18446744073709551615.0.0", true},
      {"1.2", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.2.3-01", false},
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.3-a..b", false},
      {"v1.2.3", false},
      {" 1.2.3", false},
      {"1.2.3-\xC3\xA9", false},
      {"1.2.3+a+b", false},
      {"18446744073709551616.0.0", false},
      {"", false},
      {"1..3", false},
      {"-1.2.3", false},
      {"1.2.3+build.", false},
      {"1.2.3 ", false},
      {"+1.2.3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = SemVer::parse(c.text);
    ASSERT_EQ(v.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(v->text, c.text);
    } else {
      EXPECT_EQ(text(v.error()),
                std::string("\"") + c.text + "\" is not a SemVer version (major.minor.patch)");
    }
  }
  const auto v = SemVer::parse("1.2.3-rc.1+exp.sha.5114f85");
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(SemVer::parse("1.2.3+build.5")->text, "1.2.3+build.5");
}

TEST(SemVerCmp, PrecedenceChainAndBuildMetadata) {
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                         "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                         "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                         "1.1.0",       "2.0.0"};
  for (std::size_t i = 0; i < std::size(chain); ++i) {
    for (std::size_t j = 0; j < std::size(chain); ++j) {
      SCOPED_TRACE(std::string(chain[i]) + " vs " + chain[j]);
      EXPECT_EQ(SemVer::cmp(*SemVer::parse(chain[i]), *SemVer::parse(chain[j])), i <=> j);
    }
  }
  const auto cmp = [](const char* a, const char* b) {
    return SemVer::cmp(*SemVer::parse(a), *SemVer::parse(b));
  };
  EXPECT_EQ(cmp("1.0.0+a", "1.0.0+b"), std::strong_ordering::equal);
  EXPECT_EQ(cmp("1.3.0", "1.3.0+build.5"), std::strong_ordering::equal);
  EXPECT_EQ(cmp("1.3.0-beta", "1.3.0"), std::strong_ordering::less);
  // A numeric identifier beyond 64 bits compares as text, above every numeric one.
  EXPECT_EQ(cmp("1.0.0-99999999999999999999", "1.0.0-5"), std::strong_ordering::greater);
  EXPECT_EQ(cmp("1.0.0-99999999999999999999", "1.0.0-a"), std::strong_ordering::less);
}

TEST(OsVersion, ParseCompareAndText) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"10.0", true},         {"10.0.19045", true}, {"10.0.19045.1", true},    {"10.00", true},
      {"4294967295.0", true}, {"10", false},        {"10.0.19045.1.2", false}, {"10.a", false},
      {"10..0", false},       {"10.0.", false},     {"4294967296.0", false},   {"", false},
      {"-1.0", false},        {"+1.0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = OsVersion::parse(c.text);
    ASSERT_EQ(v.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(text(v.error()), std::string("\"") + c.text +
                                     "\" is not an OS version (two to four numbers, such as 14.0)");
    }
  }
  EXPECT_EQ(OsVersion::parse("10.00")->text(), "10.0");
  const auto v = [](const char* t) { return *OsVersion::parse(t); };
  EXPECT_EQ(OsVersion::cmp(v("10.0"), v("10.0.0")), std::strong_ordering::equal);
  EXPECT_EQ(OsVersion::cmp(v("10.0"), v("10.0.1")), std::strong_ordering::less);
  EXPECT_EQ(OsVersion::cmp(v("10.1"), v("10.0.99999")), std::strong_ordering::greater);
}

TEST(PlatformTarget, Judge) {
  const auto minimum = [](const char* t) { return PlatformTarget{*OsVersion::parse(t)}; };
  const OsVersion host = *OsVersion::parse("10.0.22631");
  using Map = std::map<TargetPlatform, PlatformTarget>;
  EXPECT_EQ(PlatformTarget::judge(Map{{TargetPlatform::macos, minimum("14.0")}},
                                  TargetPlatform::windows, host),
            "not built for this platform");
  EXPECT_EQ(PlatformTarget::judge(Map{}, TargetPlatform::windows, host),
            "not built for this platform");
  EXPECT_EQ(PlatformTarget::judge(Map{{TargetPlatform::windows, minimum("10.0.26100")}},
                                  TargetPlatform::windows, host),
            "needs Windows 10.0.26100");
  EXPECT_EQ(PlatformTarget::judge(Map{{TargetPlatform::windows, minimum("10.0.22631.0")}},
                                  TargetPlatform::windows, host),
            std::nullopt);
  EXPECT_EQ(PlatformTarget::judge(Map{{TargetPlatform::windows, PlatformTarget{}}},
                                  TargetPlatform::windows, host),
            std::nullopt);
  EXPECT_EQ(PlatformTarget::judge(Map{{TargetPlatform::macos, minimum("15.1")}},
                                  TargetPlatform::macos, *OsVersion::parse("14.6")),
            "needs macOS 15.1");
}

TEST(HostPlatform, DetectsWindowsWithTheReportedVersion) {
  const HostPlatform host = HostPlatform::detect(SimulatedOsVersion(OsVersionInfo{10, 0, 22631}));
  EXPECT_EQ(host.platform, TargetPlatform::windows);
  EXPECT_EQ(host.os_version, OsVersion::parse("10.0.22631").value());

  const HostPlatform unknown = HostPlatform::detect(SimulatedOsVersion(std::nullopt));
  EXPECT_EQ(unknown.platform, TargetPlatform::windows);
  EXPECT_FALSE(unknown.os_version.has_value());

  EXPECT_EQ(&HostPlatform::current(), &HostPlatform::current());
  EXPECT_TRUE(HostPlatform::current().os_version.has_value());
}

}  // namespace
}  // namespace quillmere::package
