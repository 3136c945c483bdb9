#include <gtest/gtest.h>

#include <string>

#include "quillmere/service/update_check.hpp"

namespace quillmere::service::update_check {
namespace {

UpdateClientSettings settings_at(std::string base) {
  auto s = *update_client::settings(true);
  s.base_address = std::move(base);
  return s;
}

TEST(UpdateQueryAddress, TrailingSlashesGoAndTheParametersComeInOrder) {
  for (const char* base :
       {"https://updates.example", "https://updates.example/", "https://updates.example//"}) {
    SCOPED_TRACE(base);
    EXPECT_EQ(request_address(settings_at(base), "d-1", std::nullopt),
              "https://updates.example/v1/updates?app_id=quillmere&os=windows&arch=amd64"
              "&version=0.1.0&channel=stable&dhash=d-1");
  }
  EXPECT_EQ(request_address(settings_at("https://u.example"), "a b&c", "m/h=1"),
            "https://u.example/v1/updates?app_id=quillmere&os=windows&arch=amd64&version=0.1.0"
            "&channel=stable&dhash=a%20b%26c&uhash=m%2Fh%3D1");
}

TEST(UpdateAnswer, ReadsTheThreeStatesAndRefusesWhatIsDefective) {
  const Found found{"0.2.0", "Faster Hops", "https://example.com/q.msi"};
  struct Case {
    const char* name;
    std::string body;
    QueryResult expected;
  };
  const Case cases[] = {
      {"null update", R"({"update":null})", std::nullopt},
      {"null update and another key", R"({"update":null,"next":[1,{"a":2}]})", std::nullopt},
      {"found",
       R"({"update":{"version":"0.2.0","release_notes":"Faster Hops",)"
       R"("download_url":"https://example.com/q.msi","size":3}})",
       found},
      {"found without notes",
       R"({"update":{"version":"0.2.0","download_url":"https://example.com/q.msi"}})",
       Found{"0.2.0", "", "https://example.com/q.msi"}},
      {"a newline after the value", "{\"update\":null}\n", std::nullopt},
      {"empty object", "{}",
       std::unexpected(QueryError{QueryError::Kind::Unusable, "the answer has no `update`"})},
      {"other character after the value", "{\"update\":null}x",
       std::unexpected(
           QueryError{QueryError::Kind::Unusable, "trailing characters at line 1 column 16"})},
      {"no download_url", R"({"update":{"version":"0.2.0"}})",
       std::unexpected(QueryError{QueryError::Kind::Unusable,
                                  "missing field `download_url` at line 1 column 29"})},
      {"no version", R"({"update":{"download_url":"https://e.com/q"}})",
       std::unexpected(
           QueryError{QueryError::Kind::Unusable, "missing field `version` at line 1 column 44"})},
      {"duplicate key", R"({"update":null,"update":null})",
       std::unexpected(
           QueryError{QueryError::Kind::Unusable, "duplicate field `update` at line 1 column 23"})},
      {"duplicate key in Found",
       R"({"update":{"version":"0.2.0","version":"0.3.0","download_url":"https://e.com/q"}})",
       std::unexpected(QueryError{QueryError::Kind::Unusable,
                                  "duplicate field `version` at line 1 column 38"})},
      {"null notes",
       R"({"update":{"version":"0.2.0","release_notes":null,"download_url":"https://e.com/q"}})",
       std::unexpected(QueryError{QueryError::Kind::Unusable,
                                  "invalid type: null, expected a string at line 1 column 49"})},
      {"update of the wrong type", R"({"update":5})",
       std::unexpected(
           QueryError{QueryError::Kind::Unusable,
                      "invalid type: integer `5`, expected struct Found at line 1 column 11"})},
      {"answer of the wrong type", R"("update")",
       std::unexpected(
           QueryError{QueryError::Kind::Unusable,
                      "invalid type: string \"update\", expected struct Answer at line 1 "
                      "column 8"})},
      {"two-number version", R"({"update":{"version":"1.2","download_url":"https://e.com/q"}})",
       std::unexpected(QueryError{QueryError::Kind::Unusable,
                                  "\"1.2\" is not a SemVer version (major.minor.patch)"})},
      {"empty download link", R"({"update":{"version":"0.2.0","download_url":""}})",
       std::unexpected(QueryError{QueryError::Kind::Unusable, "the update has no download link"})},
      {"plain http download link",
       R"({"update":{"version":"0.2.0","download_url":"http://e.com/q.msi"}})",
       std::unexpected(QueryError{QueryError::Kind::Unusable, "the update has no download link"})},
      {"upper-case scheme",
       R"({"update":{"version":"0.2.0","download_url":"hTTPS://example.com/q.msi"}})",
       Found{"0.2.0", "", "https://example.com/q.msi"}},
      {"download link without host", R"({"update":{"version":"0.2.0","download_url":"https:"}})",
       std::unexpected(QueryError{QueryError::Kind::Unusable, "the update has no download link"})},
      {"not JSON", "<html>",
       std::unexpected(
           QueryError{QueryError::Kind::Unusable, "expected value at line 1 column 1"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_answer(c.body), c.expected);
  }
}

TEST(UpdateVersions, OnlyAStrictlyLaterSemVerIsNewer) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"0.2.0", "0.1.0", true},          {"0.1.0", "0.1.0", false}, {"0.1.0", "0.2.0", false},
      {"soon", "0.1.0", false},          {"0.2.0", "soon", false},  {"0.1.0", "0.1.0-beta.2", true},
      {"0.1.0+build.7", "0.1.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.candidate) + " over " + c.current);
    EXPECT_EQ(is_newer(c.candidate, c.current), c.newer);
  }
}

TEST(UpdateStatus, NamesTheReasonPhraseOrSaysItIsUnknown) {
  EXPECT_EQ(status_text(204), "204 No Content");
  EXPECT_EQ(status_text(301), "301 Moved Permanently");
  EXPECT_EQ(status_text(413), "413 Content Too Large");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace quillmere::service::update_check
