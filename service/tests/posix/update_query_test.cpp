#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "quillmere/base/async/task.hpp"
#include "quillmere/base/testing/https_server.hpp"
#include "quillmere/base/testing/thread_pool.hpp"
#include "quillmere/platform/mock_desktop.hpp"
#include "quillmere/service/update_check.hpp"
#include "quillmere/service/update_schedule.hpp"
#include "quillmere/service/update_store.hpp"

namespace quillmere::service::update_check {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::HttpsServer;
using base::testing::TestCertificates;

const std::string null_update = R"({"update":null})";

// One certificate authority for the whole program: making keys is the slow part.
const TestCertificates& trusted() {
  static const TestCertificates certificates = TestCertificates::make();
  return certificates;
}

class UpdateQuery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    roots_ = fs::temp_directory_path() / ("quillmere-update-roots-" + std::to_string(::getpid()));
    std::ofstream(roots_) << trusted().ca_pem;
  }
  static void TearDownTestSuite() { fs::remove(roots_); }

  static UpdateClientSettings settings_for(const HttpsServer& server) {
    auto s = *update_client::settings(true);
    s.base_address = server.base() + "/";
    s.trusted_roots = roots_;
    return s;
  }
  static QueryResult ask(const HttpsServer& server, std::optional<std::string> mesh = {}) {
    return query(settings_for(server), "node-1", std::move(mesh));
  }

  static inline fs::path roots_;
};

TEST_F(UpdateQuery, SendsOneGetWithTheParametersInOrderAndNoHeadersOfItsOwn) {
  HttpsServer server(trusted(), [](const std::string&) {
    return HttpsServer::response(200, "OK", R"({"update":null})");
  });
  EXPECT_EQ(ask(server), std::nullopt);
  EXPECT_EQ(ask(server, "mesh 1"), std::nullopt);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")),
            "GET /v1/updates?app_id=quillmere&os=windows&arch=amd64&version=0.1.0"
            "&channel=stable&dhash=node-1 HTTP/1.1");
  EXPECT_EQ(requests[1].substr(0, requests[1].find("\r\n")),
            "GET /v1/updates?app_id=quillmere&os=windows&arch=amd64&version=0.1.0"
            "&channel=stable&dhash=node-1&uhash=mesh%201 HTTP/1.1");
  EXPECT_EQ(requests[0].find("User-Agent"), std::string::npos) << requests[0];
}

TEST_F(UpdateQuery, JudgesTheStatusTheSizeAndTheAnswer) {
  const std::string padded = null_update + std::string(max_answer_bytes - null_update.size(), ' ');
  struct Case {
    const char* name;
    std::string response;
    QueryResult expected;
  };
  const Case cases[] = {
      {"null update", HttpsServer::response(200, "OK", null_update), std::nullopt},
      {"found",
       HttpsServer::response(200, "OK",
                             R"({"update":{"version":"0.2.0","download_url":"https://e.com/q"}})"),
       Found{"0.2.0", "", "https://e.com/q"}},
      {"65,536 bytes", HttpsServer::response(200, "OK", padded), std::nullopt},
      {"65,537 bytes", HttpsServer::response(200, "OK", padded + " "),
       std::unexpected(
           QueryError{QueryError::Kind::Unusable,
                      "Maximum file size exceeded (the answer holds more than 65536 bytes)"})},
      {"65,537 bytes without a length",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + padded + " ",
       std::unexpected(
           QueryError{QueryError::Kind::Unusable,
                      "Maximum file size exceeded (the answer holds more than 65536 bytes)"})},
      {"no content", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n",
       std::unexpected(
           QueryError{QueryError::Kind::Refused, "the service answered 204 No Content"})},
      {"a redirect is the answer",
       HttpsServer::response(301, "Moved Permanently", "moved",
                             "Location: https://127.0.0.1:1/v1/updates\r\n"),
       std::unexpected(
           QueryError{QueryError::Kind::Refused, "the service answered 301 Moved Permanently"})},
      {"unknown status", HttpsServer::response(299, "Whatever", null_update),
       std::unexpected(QueryError{QueryError::Kind::Refused,
                                  "the service answered 299 <unknown status code>"})},
      {"an error status with a large body",
       HttpsServer::response(404, "Not Found", padded + padded),
       std::unexpected(
           QueryError{QueryError::Kind::Refused, "the service answered 404 Not Found"})},
      {"trailing characters", HttpsServer::response(200, "OK", null_update + "\n;"),
       std::unexpected(
           QueryError{QueryError::Kind::Unusable, "trailing characters at line 2 column 1"})},
      {"duplicate field", HttpsServer::response(200, "OK", R"({"update":null,"update":null})"),
       std::unexpected(
           QueryError{QueryError::Kind::Unusable, "duplicate field `update` at line 1 column 23"})},
      {"missing field", HttpsServer::response(200, "OK", R"({"update":{"version":"0.2.0"}})"),
       std::unexpected(QueryError{QueryError::Kind::Unusable,
                                  "missing field `download_url` at line 1 column 29"})},
      {"no update key", HttpsServer::response(200, "OK", "{}"),
       std::unexpected(QueryError{QueryError::Kind::Unusable, "the answer has no `update`"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server(trusted(), [&](const std::string&) { return c.response; });
    EXPECT_EQ(ask(server), c.expected);
    EXPECT_EQ(server.connections(), 1);
  }
}

TEST_F(UpdateQuery, AServerTheClientDoesNotTrustIsRefusedBeforeTheRequest) {
  HttpsServer server(TestCertificates::make(), [](const std::string&) {
    return HttpsServer::response(200, "OK", R"({"update":null})");
  });
  auto answer = ask(server);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, QueryError::Kind::Unreachable);
  EXPECT_FALSE(answer.error().text().empty());
  EXPECT_EQ(server.connections(), 1);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdateQuery, AStallingServerFailsAfterTheTimeOut) {
  HttpsServer server(trusted(), [](const std::string&) { return std::nullopt; });
  auto settings = settings_for(server);
  settings.timeout = 1s;
  const auto started = std::chrono::steady_clock::now();
  auto answer = query(settings, "node-1", std::nullopt);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, QueryError::Kind::Unreachable);
  EXPECT_NE(answer.error().text().find("timed out"), std::string::npos) << answer.error().text();
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(UpdateQuery, OnlyHttpsIsAsked) {
  auto settings = *update_client::settings(true);
  settings.base_address = "http://127.0.0.1:1";
  auto answer = query(settings, "node-1", std::nullopt);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, QueryError::Kind::Unreachable);
  EXPECT_NE(answer.error().text().find("http"), std::string::npos) << answer.error().text();
}

// The whole task over real threads and the real clock: the first check runs at once, the node
// hash is on disk before the request leaves, and the offer is stored and announced.
TEST_F(UpdateQuery, TheTaskAsksAtOnceAndAnnouncesTheOfferFromARealServer) {
  const fs::path dir =
      fs::temp_directory_path() / ("quillmere-update-task-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  std::mutex mutex;
  std::optional<std::string> stored_hash;
  HttpsServer server(trusted(), [&](const std::string&) {
    std::lock_guard lock(mutex);
    stored_hash = update_store::load(dir)->saved().lock().value()->node_hash;
    return HttpsServer::response(
        200, "OK",
        R"({"update":{"version":"0.2.0","release_notes":"Faster","download_url":"https://e.com/q"}})");
  });
  auto desktop = std::make_shared<platform::MockDesktop>();
  desktop->show_update_notifications();
  auto store = update_store::load(dir);
  base::testing::ThreadPool runtime;
  asio::thread_pool blocking(1);
  auto task = base::async::spawn(
      runtime.io, "quillmere_core::test::update",
      run_schedule(settings_for(server),
                   ScheduleParts{store, nullptr, desktop, blocking.get_executor()}));
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (desktop->update_notifications()->empty() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(5ms);
  task.abort();
  runtime.run(task.join());

  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests()[0];
  std::lock_guard lock(mutex);
  ASSERT_TRUE(stored_hash);
  EXPECT_NE(request.find("&dhash=" + *stored_hash + " HTTP/1.1"), std::string::npos) << request;
  EXPECT_EQ(*desktop->update_notifications(), std::vector<platform::UpdateNotice>{{"0.2.0"}});
  const auto saved = **update_store::load(dir)->saved().lock();
  EXPECT_EQ(saved.available, (AvailableUpdate{"0.2.0", "Faster", "https://e.com/q"}));
  EXPECT_EQ(saved.notified_version, "0.2.0");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillmere::service::update_check
