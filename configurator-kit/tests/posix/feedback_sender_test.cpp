// The feedback sender against an HTTPS server of the test's own on 127.0.0.1: the multipart form
// as the server reads it back, and what each kind of answer, or no answer, becomes.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "quillmere/base/async/task.hpp"
#include "quillmere/base/testing/https_server.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/base/testing/thread_pool.hpp"
#include "quillmere/configurator_kit/feedback.hpp"

namespace quillmere::configurator_kit {
namespace {

using base::testing::HttpsServer;
using base::testing::TestCertificates;
using namespace std::chrono_literals;
using F = FeedbackSendFailure;

const TestCertificates& certificates() {
  static const TestCertificates made = TestCertificates::make();
  return made;
}

struct Roots {
  base::testing::TempFolder folder;
  std::filesystem::path path = folder.path() / "roots.pem";
  explicit Roots(const std::string& pem) { std::ofstream(path) << pem; }
};

HttpFeedbackSender sender_for(const HttpsServer& server, const Roots& roots,
                              std::chrono::milliseconds timeout = 10s) {
  return HttpFeedbackSender({server.base() + "/", timeout, roots.path});
}

FeedbackBytes bytes_of(std::vector<std::uint8_t> b) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(b));
}

FeedbackSubmission submission() {
  FeedbackSubmission s;
  s.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  s.app_version = "1.0.0";
  s.topic = FeedbackTopic::Question;
  s.text = "Привет, a question of more than fifty characters in all, surely.";
  return s;
}

struct Part {
  std::vector<std::string> headers;
  std::string content;
};

// The parts of a multipart body with this boundary, in order; empty when it is malformed.
std::vector<Part> parse_multipart(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delimiter = "--" + boundary;
  std::size_t at = 0;
  if (body.compare(0, delimiter.size(), delimiter) != 0) return {};
  at = delimiter.size();
  while (body.compare(at, 2, "--") != 0) {
    if (body.compare(at, 2, "\r\n") != 0) return {};
    at += 2;
    const std::size_t head_end = body.find("\r\n\r\n", at);
    const std::size_t next = body.find("\r\n" + delimiter, head_end);
    if (head_end == std::string::npos || next == std::string::npos) return {};
    Part part;
    for (std::size_t line = at; line < head_end;) {
      const std::size_t end = std::min(body.find("\r\n", line), head_end);
      part.headers.push_back(body.substr(line, end - line));
      line = end + 2;
    }
    part.content = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    at = next + 2 + delimiter.size();
  }
  return body.substr(at) == "--\r\n" ? parts : std::vector<Part>{};
}

std::string header_value(const std::string& head, const std::string& name) {
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

TEST(HttpFeedbackSender, PostsTheMultipartFormWithItsPartsInOrder) {
  Roots roots(certificates().ca_pem);
  HttpsServer server(certificates(), [](const std::string&) {
    return HttpsServer::response(201, "Created", R"({"id":"fb-1"})");
  });
  FeedbackSubmission s = submission();
  s.email = "me@example.org";
  s.diagnostics = FeedbackDiagnostics{"Linux", "6.1.0", "x86_64", "ru"};
  std::vector<std::uint8_t> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A,
                                   0x1A, 0x0A, 0x00, 0x0D, 0x0A};
  std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, '\r', '\n', '-', '-'};
  s.screenshots = {{"a", "my holiday.png", bytes_of(png), FeedbackScreenshotFormat::Png},
                   {"b", "x.jpeg", bytes_of(jpeg), FeedbackScreenshotFormat::Jpeg}};
  EXPECT_EQ(sender_for(server, roots).send(s), std::nullopt);

  ASSERT_EQ(server.requests().size(), 1u);
  const std::string head = server.requests()[0];
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "POST /v1/feedback HTTP/1.1");
  const std::string type = header_value(head, "Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  EXPECT_EQ(head.find("Expect:"), std::string::npos);
  EXPECT_EQ(head.find("Cookie:"), std::string::npos);
  const std::string boundary = type.substr(type.find('=') + 1);
  const auto parts = parse_multipart(server.bodies()[0], boundary);
  const auto text = [](const char* name) {
    return std::vector<std::string>{std::string("Content-Disposition: form-data; name=\"") + name +
                                    "\""};
  };
  const std::vector<std::pair<std::vector<std::string>, std::string>> expected = {
      {text("submission_id"), "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {text("app_id"), "quillmere"},
      {text("app_version"), "1.0.0"},
      {text("topic"), "question"},
      {text("text"), s.text},
      {text("email"), "me@example.org"},
      {text("os"), "Linux"},
      {text("os_version"), "6.1.0"},
      {text("arch"), "x86_64"},
      {text("language"), "ru"},
      {{"Content-Type: image/png",
        "Content-Disposition: form-data; name=\"screenshots\"; filename=\"screenshot-1.png\""},
       std::string(png.begin(), png.end())},
      {{"Content-Type: image/jpeg",
        "Content-Disposition: form-data; name=\"screenshots\"; filename=\"screenshot-2.jpg\""},
       std::string(jpeg.begin(), jpeg.end())},
  };
  ASSERT_EQ(parts.size(), expected.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parts[i].headers, expected[i].first);
    EXPECT_EQ(parts[i].content, expected[i].second);
  }
}

TEST(HttpFeedbackSender, ASubmissionWithoutEmailOrDiagnosticsHasFiveTextParts) {
  const FeedbackSubmission s = submission();
  const FeedbackBody body = HttpFeedbackSender::multipart(s);
  const auto parts = parse_multipart(body.joined(), body.boundary);
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[4].headers[0], "Content-Disposition: form-data; name=\"text\"");
  // A new boundary for every request.
  EXPECT_NE(HttpFeedbackSender::multipart(s).boundary, body.boundary);
}

TEST(HttpFeedbackSender, TurnsEachAnswerIntoItsOutcome) {
  Roots roots(certificates().ca_pem);
  struct Case {
    const char* name;
    std::string response;
    std::optional<F> outcome;
  };
  const auto answer = [](int status, const char* reason, std::string body,
                         std::string headers = "") {
    return HttpsServer::response(status, reason, body, headers);
  };
  const Case cases[] = {
      {"201 with an id", answer(201, "Created", R"({"id":"x"})"), std::nullopt},
      {"200 with an id", answer(200, "OK", R"({"id":"x","more":1})"), std::nullopt},
      {"200 with an empty id", answer(200, "OK", R"({"id":""})"), F::UnexpectedResponse},
      {"200 with a numeric id", answer(200, "OK", R"({"id":7})"), F::UnexpectedResponse},
      {"200 without an id", answer(200, "OK", R"({"code":"rate_limited"})"), F::UnexpectedResponse},
      {"202 with an id", answer(202, "Accepted", R"({"id":"x"})"), F::UnexpectedResponse},
      {"429 rate limited", answer(429, "Too Many Requests", R"({"code":"rate_limited"})"),
       F::RateLimited},
      {"400 invalid_email", answer(400, "Bad Request", R"({"code":"invalid_email"})"),
       F::InvalidEmail},
      {"400 in another letter case", answer(400, "Bad Request", R"({"code":"Invalid_Email"})"),
       F::UnexpectedResponse},
      {"400 unknown code", answer(400, "Bad Request", R"({"code":"nope"})"), F::UnexpectedResponse},
      {"400 numeric code", answer(400, "Bad Request", R"({"code":4})"), F::UnexpectedResponse},
      {"413 request too large", answer(413, "Too Large", R"({"code":"request_too_large"})"),
       F::RequestTooLarge},
      {"500 with an HTML page", answer(500, "Error", "<html>broken</html>"), F::UnexpectedResponse},
      {"503 unavailable", answer(503, "Unavailable", R"({"code":"unavailable"})"), F::Unavailable},
      {"an array", answer(200, "OK", R"([{"id":"x"}])"), F::UnexpectedResponse},
      {"301 with a known code, not followed",
       answer(301, "Moved", R"({"code":"not_found"})", "Location: https://127.0.0.1:1/x\r\n"),
       F::NotFound},
      {"301 without a code", answer(301, "Moved", "moved", "Location: /elsewhere\r\n"),
       F::UnexpectedResponse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server(certificates(), [&](const std::string&) { return c.response; });
    EXPECT_EQ(sender_for(server, roots).send(submission()), c.outcome);
    EXPECT_EQ(server.connections(), 1);  // a redirect is never followed
  }
}

TEST(HttpFeedbackSender, NoAnswerInTimeIsTimedOutAndAnUntrustedServerFailsToConnect) {
  Roots roots(certificates().ca_pem);
  {
    HttpsServer stalling(certificates(), [](const std::string&) { return std::nullopt; });
    EXPECT_EQ(sender_for(stalling, roots, 500ms).send(submission()), F::TimedOut);
  }
  {
    HttpsServer stranger(TestCertificates::make(), [](const std::string&) {
      return HttpsServer::response(201, "Created", R"({"id":"x"})");
    });
    EXPECT_EQ(sender_for(stranger, roots).send(submission()), F::ConnectionFailed);
  }
  // Plain http is never used.
  EXPECT_EQ(HttpFeedbackSender({"http://127.0.0.1:1/", 1s, roots.path}).send(submission()),
            F::ConnectionFailed);
}

TEST(HttpFeedbackSender, SendsOffTheCallersThreadAndResumesOnItsExecutor) {
  Roots roots(certificates().ca_pem);
  HttpsServer server(certificates(), [](const std::string&) {
    return HttpsServer::response(429, "Too Many", R"({"code":"rate_limited"})");
  });
  HttpFeedbackSender sender = sender_for(server, roots);
  asio::io_context io;
  std::optional<std::optional<F>> outcome;
  std::thread::id resumed_on;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto sending = sender.send_async(submission());
        outcome = co_await std::move(sending);
        resumed_on = std::this_thread::get_id();
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, F::RateLimited);
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

// A send that nothing answers, with a time-out far beyond the test's: only its stop can end it,
// and the sender's destructor waits for its thread.
TEST(HttpFeedbackSender, AnAbortStopsTheSendAndTheSenderEndsItsThread) {
  Roots roots(certificates().ca_pem);
  HttpsServer stalling(certificates(), [](const std::string&) { return std::nullopt; });
  std::optional<HttpFeedbackSender> sender(sender_for(stalling, roots, std::chrono::hours(1)));
  base::testing::ThreadPool pool(1);
  base::async::Task task =
      base::async::spawn(pool.io, "quillmere::test::feedback", [&]() -> asio::awaitable<void> {
        auto sending = sender->send_async(submission());
        (void)co_await std::move(sending);
      });
  while (stalling.connections() == 0) std::this_thread::sleep_for(1ms);
  task.abort();
  const auto outcome = pool.run([&]() -> asio::awaitable<base::async::TaskOutcome> {
    auto joined = co_await task.join();
    co_return joined;
  }());
  EXPECT_EQ(outcome, base::async::TaskOutcome::Aborted);
  sender.reset();
}

// The window closes while the message is sending: the caller's loop goes first, with the send's
// wait in it, and the send's thread must not post into it afterwards.
TEST(HttpFeedbackSender, ALoopDestroyedWhileSendingIsLeftAlone) {
  Roots roots(certificates().ca_pem);
  HttpsServer stalling(certificates(), [](const std::string&) { return std::nullopt; });
  HttpFeedbackSender sender = sender_for(stalling, roots, std::chrono::hours(1));
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto sending = sender.send_async(submission());
          (void)co_await std::move(sending);
        },
        asio::detached);
    while (stalling.connections() == 0) {
      io.poll();
      std::this_thread::sleep_for(1ms);
    }
  }
}

TEST(HttpFeedbackSender, MapsEveryRejectionCodeExactly) {
  const std::pair<const char*, F> codes[] = {
      {"invalid_multipart", F::InvalidMultipart},
      {"unexpected_field", F::UnexpectedField},
      {"duplicate_field", F::DuplicateField},
      {"invalid_field_encoding", F::InvalidFieldEncoding},
      {"unknown_app_id", F::UnknownAppId},
      {"invalid_submission_id", F::InvalidSubmissionId},
      {"invalid_app_version", F::InvalidAppVersion},
      {"invalid_topic", F::InvalidTopic},
      {"invalid_text_length", F::InvalidTextLength},
      {"invalid_email", F::InvalidEmail},
      {"too_many_screenshots", F::TooManyScreenshots},
      {"not_found", F::NotFound},
      {"method_not_allowed", F::MethodNotAllowed},
      {"request_too_large", F::RequestTooLarge},
      {"screenshot_too_large", F::ScreenshotTooLarge},
      {"invalid_content_type", F::InvalidContentType},
      {"unsupported_screenshot", F::UnsupportedScreenshot},
      {"rate_limited", F::RateLimited},
      {"internal_error", F::InternalError},
      {"unavailable", F::Unavailable},
  };
  int value = 4;  // the codes' outcomes follow the four of their own, in the table's order
  for (const auto& [code, failure] : codes) {
    SCOPED_TRACE(code);
    EXPECT_EQ(HttpFeedbackSender::rejection(code), failure);
    EXPECT_EQ(static_cast<int>(failure), value++);
  }
  EXPECT_EQ(HttpFeedbackSender::rejection(std::nullopt), F::UnexpectedResponse);
  EXPECT_EQ(HttpFeedbackSender::rejection("rate_limited "), F::UnexpectedResponse);
}

}  // namespace
}  // namespace quillmere::configurator_kit
