// Crash reporting: consent decides, every sent event is scrubbed, and the client speaks to a
// local HTTPS sink.
#include "quillmere/service/crash_reporting.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "quillmere/base/testing/https_server.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/service/config.hpp"

namespace quillmere::service::crash_reporting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::HttpsServer;
using base::testing::TestCertificates;
using ::testing::HasSubstr;

const TestCertificates& trusted() {
  static const TestCertificates certificates = TestCertificates::make();
  return certificates;
}

void write_consent(const fs::path& data, std::optional<domain::CrashReporting> answer) {
  if (!answer) {
    fs::remove(data / "config.json");
    return;
  }
  domain::NodeConfig c = config::defaults();
  c.crash_reporting = *answer;
  ASSERT_TRUE(config::save(data, c));
}

// An event with everything the scrub takes away.
Event full_event() {
  Event e = make_event("error", "the replica is gone");
  e.server_name = "DESK-7";
  e.user = "alice";
  e.request = "https://example.invalid/x";
  e.breadcrumbs = {"opened the pipe"};
  e.extra = {{"path", "C:\\Users\\alice"}};
  e.tags = {{"kept", "yes"}};
  return e;
}

TEST(CrashConsent, OnlyOnInAReadableConfigCounts) {
  base::testing::TempFolder data;
  EXPECT_FALSE(consent(data.path()));
  for (auto [answer, expected] :
       {std::pair{domain::CrashReporting::on, true}, std::pair{domain::CrashReporting::off, false},
        std::pair{domain::CrashReporting::unanswered, false}}) {
    write_consent(data.path(), answer);
    EXPECT_EQ(consent(data.path()), expected) << static_cast<int>(answer);
  }
  std::ofstream(data.path() / "config.json") << "{\"crash_reporting\": \"on\"";
  EXPECT_FALSE(consent(data.path()));
}

TEST(CrashConsent, TheToastArgumentIsTrimmedButCaseSensitive) {
  EXPECT_EQ(toast_consent(" on\t"), domain::CrashReporting::on);
  EXPECT_EQ(toast_consent("off"), domain::CrashReporting::off);
  EXPECT_EQ(toast_consent("ON"), domain::CrashReporting::unanswered);
  EXPECT_EQ(toast_consent("yes"), domain::CrashReporting::unanswered);
  EXPECT_EQ(toast_consent(std::nullopt), domain::CrashReporting::unanswered);
}

TEST(CrashScrub, RemovesWhatIdentifiesTheUserAndTagsTheProcess) {
  const Event e = scrub(full_event(), "service");
  EXPECT_FALSE(e.server_name || e.user || e.request);
  EXPECT_TRUE(e.breadcrumbs.empty());
  EXPECT_TRUE(e.extra.empty());
  EXPECT_EQ(e.tags, (std::map<std::string, std::string>{
                        {"kept", "yes"}, {"process", "service"}, {"os", "windows"}}));
  EXPECT_EQ(e.message, "the replica is gone");
}

TEST(CrashFolders, ServiceAndSessionUnderTheDataFolder) {
  EXPECT_EQ(minidump_folder("/d", "session"), fs::path("/d/crashes/session"));
}

TEST(CrashFilter, ConsentIsReadAgainForEveryEvent) {
  base::testing::TempFolder data;
  write_consent(data.path(), domain::CrashReporting::on);
  const BeforeSend filter = consent_filter(data.path(), "session");
  auto sent = filter(full_event());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->tags.at("process"), "session");
  EXPECT_FALSE(sent->user);
  write_consent(data.path(), domain::CrashReporting::off);
  EXPECT_FALSE(filter(full_event()));
  write_consent(data.path(), std::nullopt);
  EXPECT_FALSE(filter(full_event()));

  EXPECT_TRUE(fixed_filter(domain::CrashReporting::on, "toast")(full_event()));
  EXPECT_FALSE(fixed_filter(domain::CrashReporting::unanswered, "toast")(full_event()));
}

TEST(CrashDsn, AnHttpsAddressWithAKeyAndANumericProject) {
  const auto d = Dsn::parse("https://0123456789abcdef0123456789abcdef@ingest.example:8443/42");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->envelope_address(), "https://ingest.example:8443/api/42/envelope/");
  EXPECT_THAT(d->auth_header(release), HasSubstr("sentry_key=0123456789abcdef0123456789abcdef"));
  for (const char* bad : {"", "http://0123456789abcdef0123456789abcdef@h/1",
                          "https://0123456789ABCDEF0123456789abcdef@h/1", "https://key@h/1",
                          "https://0123456789abcdef0123456789abcdef@h/x",
                          "https://0123456789abcdef0123456789abcdef@/1"})
    EXPECT_FALSE(Dsn::parse(bad)) << bad;
}

TEST(CrashClient, SendsScrubbedEnvelopesAndNothingWithoutConsent) {
  base::testing::TempFolder data;
  const fs::path roots = data.path() / "roots.pem";
  std::ofstream(roots) << trusted().ca_pem;
  HttpsServer server(trusted(),
                     [](const std::string&) { return HttpsServer::response(200, "OK", "{}"); });
  const std::string host = server.base().substr(std::string("https://").size());
  write_consent(data.path(), domain::CrashReporting::on);
  {
    ClientSettings settings;
    settings.dsn = "https://0123456789abcdef0123456789abcdef@" + host + "/42";
    settings.before_send = consent_filter(data.path(), "service");
    settings.trusted_roots = roots;
    Client client(settings);
    client.capture(full_event());
    ASSERT_TRUE(client.flush(10s));
    write_consent(data.path(), domain::CrashReporting::off);
    client.capture(full_event());
    ASSERT_TRUE(client.flush(10s));
  }
  const auto heads = server.requests();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_THAT(heads[0], ::testing::StartsWith("POST /api/42/envelope/ HTTP/1.1"));
  EXPECT_THAT(heads[0], HasSubstr("X-Sentry-Auth: Sentry sentry_version=7, sentry_key="
                                  "0123456789abcdef0123456789abcdef"));
  const std::string body = server.bodies().at(0);
  std::vector<std::string> lines;
  std::stringstream in(body);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << body;
  const auto item = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(item["type"], "event");
  EXPECT_EQ(item["length"], lines[2].size());
  const auto event = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(event["message"]["formatted"], "the replica is gone");
  EXPECT_EQ(event["release"], "0.1.0");
  EXPECT_EQ(event["tags"]["process"], "service");
  EXPECT_EQ(event["tags"]["os"], "windows");
  for (const char* gone : {"server_name", "user", "request", "breadcrumbs", "extra"})
    EXPECT_FALSE(event.contains(gone)) << gone;
}

TEST(CrashClient, WithoutAnAddressNothingIsSent) {
  Client client(ClientSettings{});
  client.capture(full_event());
  EXPECT_TRUE(client.flush(1s));
}

}  // namespace
}  // namespace quillmere::service::crash_reporting
