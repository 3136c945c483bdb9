// The error-reporting envelope: the event's JSON as the service reads it.
#include "quillmere/base/error_report.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace quillmere::base::error_report {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ErrorReportEnvelope, CarriesTheReleaseTheFailureAndTheModules) {
  const auto dsn = Dsn::parse("https://0123456789abcdef0123456789abcdef@ingest.example/7");
  ASSERT_TRUE(dsn);
  Event e = make_event("fatal", "boom");
  e.failure = Failure{"std::runtime_error", "boom", "Application.UnhandledException", false};
  e.debug_images = {{"Quillmere.exe", "Quillmere.pdb"}};
  const auto lines = lines_of(envelope(e, *dsn, "2.3.4"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["event_id"], e.event_id);
  EXPECT_EQ(nlohmann::json::parse(lines[1])["length"], lines[2].size());
  const auto event = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(event["release"], "2.3.4");
  EXPECT_EQ(event["level"], "fatal");
  const auto& failure = event["exception"]["values"][0];
  EXPECT_EQ(failure["type"], "std::runtime_error");
  EXPECT_EQ(failure["value"], "boom");
  EXPECT_EQ(failure["mechanism"]["type"], "Application.UnhandledException");
  EXPECT_EQ(failure["mechanism"]["handled"], false);
  EXPECT_EQ(event["debug_meta"]["images"][0]["code_file"], "Quillmere.exe");
  EXPECT_EQ(event["debug_meta"]["images"][0]["debug_file"], "Quillmere.pdb");

  const auto plain =
      nlohmann::json::parse(lines_of(envelope(make_event("error", "x"), *dsn, "1"))[2]);
  EXPECT_FALSE(plain.contains("exception"));
  EXPECT_FALSE(plain.contains("debug_meta"));
  EXPECT_EQ(dsn->auth_header("2.3.4"),
            "Sentry sentry_version=7, sentry_key=0123456789abcdef0123456789abcdef, "
            "sentry_client=quillmere/2.3.4");
}

}  // namespace
}  // namespace quillmere::base::error_report
