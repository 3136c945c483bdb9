// Posts a feedback submission as a multipart form over HTTPS and reads the service's answer.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/https_post.hpp"
#include "quillmere/base/json_read.hpp"
#include "quillmere/base/random.hpp"
#include "quillmere/configurator_kit/feedback.hpp"

#ifndef QUILLMERE_FEEDBACK_URL
#define QUILLMERE_FEEDBACK_URL ""
#endif

namespace quillmere::configurator_kit {

namespace {

struct RejectionCode {
  std::string_view code;
  FeedbackSendFailure failure;
};

constexpr RejectionCode rejection_codes[] = {
    {"invalid_multipart", FeedbackSendFailure::InvalidMultipart},
    {"unexpected_field", FeedbackSendFailure::UnexpectedField},
    {"duplicate_field", FeedbackSendFailure::DuplicateField},
    {"invalid_field_encoding", FeedbackSendFailure::InvalidFieldEncoding},
    {"unknown_app_id", FeedbackSendFailure::UnknownAppId},
    {"invalid_submission_id", FeedbackSendFailure::InvalidSubmissionId},
    {"invalid_app_version", FeedbackSendFailure::InvalidAppVersion},
    {"invalid_topic", FeedbackSendFailure::InvalidTopic},
    {"invalid_text_length", FeedbackSendFailure::InvalidTextLength},
    {"invalid_email", FeedbackSendFailure::InvalidEmail},
    {"too_many_screenshots", FeedbackSendFailure::TooManyScreenshots},
    {"not_found", FeedbackSendFailure::NotFound},
    {"method_not_allowed", FeedbackSendFailure::MethodNotAllowed},
    {"request_too_large", FeedbackSendFailure::RequestTooLarge},
    {"screenshot_too_large", FeedbackSendFailure::ScreenshotTooLarge},
    {"invalid_content_type", FeedbackSendFailure::InvalidContentType},
    {"unsupported_screenshot", FeedbackSendFailure::UnsupportedScreenshot},
    {"rate_limited", FeedbackSendFailure::RateLimited},
    {"internal_error", FeedbackSendFailure::InternalError},
    {"unavailable", FeedbackSendFailure::Unavailable},
};

std::string part_head(std::string_view boundary, std::string_view headers) {
  std::string head = "--";
  head += boundary;
  head += "\r\n";
  head += headers;
  head += "\r\n";
  return head;
}

std::string text_part(std::string_view boundary, std::string_view name, std::string_view value) {
  std::string part =
      part_head(boundary, "Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n");
  part += value;
  part += "\r\n";
  return part;
}

}  // namespace

std::string_view feedback_topic_name(FeedbackTopic topic) {
  switch (topic) {
    case FeedbackTopic::Bug:
      return "bug";
    case FeedbackTopic::Idea:
      return "idea";
    case FeedbackTopic::Question:
      return "question";
    case FeedbackTopic::Other:
      return "other";
  }
  return "other";
}

std::size_t FeedbackBody::size() const {
  std::size_t n = 0;
  for (const auto& piece : pieces) {
    if (const auto* text = std::get_if<std::string>(&piece))
      n += text->size();
    else if (const auto& bytes = std::get<FeedbackBytes>(piece))
      n += bytes->size();
  }
  return n;
}

std::string FeedbackBody::joined() const {
  std::string out;
  out.reserve(size());
  for (const auto& piece : pieces) {
    if (const auto* text = std::get_if<std::string>(&piece))
      out += *text;
    else if (const auto& bytes = std::get<FeedbackBytes>(piece))
      out.append(bytes->begin(), bytes->end());
  }
  return out;
}

FeedbackBody HttpFeedbackSender::multipart(const FeedbackSubmission& s) {
  FeedbackBody body;
  // Random, so that no text or screenshot the user sends can contain it and cut the body short.
  body.boundary = "quillmere-" + base::random::hex_token128();
  std::string texts = text_part(body.boundary, "submission_id", s.id) +
                      text_part(body.boundary, "app_id", s.app_id) +
                      text_part(body.boundary, "app_version", s.app_version) +
                      text_part(body.boundary, "topic", feedback_topic_name(s.topic)) +
                      text_part(body.boundary, "text", s.text);
  if (s.email) texts += text_part(body.boundary, "email", *s.email);
  if (s.diagnostics) {
    texts += text_part(body.boundary, "os", s.diagnostics->os);
    texts += text_part(body.boundary, "os_version", s.diagnostics->os_version);
    texts += text_part(body.boundary, "arch", s.diagnostics->architecture);
    texts += text_part(body.boundary, "language", s.diagnostics->language);
  }
  int n = 0;
  for (const auto& shot : s.screenshots) {
    const bool png = shot.format == FeedbackScreenshotFormat::Png;
    texts += part_head(body.boundary,
                       std::string("Content-Type: ") + (png ? "image/png" : "image/jpeg") +
                           "\r\nContent-Disposition: form-data; name=\"screenshots\"; "
                           "filename=\"screenshot-" +
                           std::to_string(++n) + (png ? ".png" : ".jpg") + "\"\r\n");
    body.pieces.emplace_back(std::move(texts));
    body.pieces.emplace_back(shot.bytes);
    texts = "\r\n";
  }
  texts += "--" + body.boundary + "--\r\n";
  body.pieces.emplace_back(std::move(texts));
  return body;
}

FeedbackSendFailure HttpFeedbackSender::rejection(std::optional<std::string_view> code) {
  if (code) {
    for (const auto& known : rejection_codes)
      if (known.code == *code) return known.failure;
  }
  return FeedbackSendFailure::UnexpectedResponse;
}

std::optional<FeedbackSendFailure> HttpFeedbackSender::judge(long status, std::string_view body) {
  const auto document = base::json::parse_held(body);
  if (!document || !document->as_object()) return FeedbackSendFailure::UnexpectedResponse;
  if (status == 200 || status == 201) {
    const auto* id = document->find("id");
    const std::string* text = id ? id->as_string() : nullptr;
    if (text && !text->empty()) return std::nullopt;
    return FeedbackSendFailure::UnexpectedResponse;
  }
  const auto* code = document->find("code");
  const std::string* text = code ? code->as_string() : nullptr;
  if (!text) return FeedbackSendFailure::UnexpectedResponse;
  return rejection(*text);
}

std::string HttpFeedbackSender::base_address() {
  if (const char* named = std::getenv("QUILLMERE_FEEDBACK_URL"); named != nullptr && *named)
    return named;
  return QUILLMERE_FEEDBACK_URL;
}

std::optional<FeedbackSendFailure> HttpFeedbackSender::send(const FeedbackSubmission& submission,
                                                            std::stop_token stop) const {
  return post(settings_, submission, std::move(stop));
}

std::optional<FeedbackSendFailure> HttpFeedbackSender::post(const Settings& settings,
                                                            const FeedbackSubmission& submission,
                                                            std::stop_token stop) {
  const FeedbackBody body = multipart(submission);
  base::https::PostRequest request;
  request.address = settings.base_address;
  if (!request.address.ends_with('/')) request.address += '/';
  request.address += "v1/feedback";
  request.headers = {"Content-Type: " + body.content_type()};
  for (const auto& piece : body.pieces) {
    if (const auto* text = std::get_if<std::string>(&piece))
      request.body.emplace_back(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
    else if (const auto& bytes = std::get<FeedbackBytes>(piece))
      request.body.emplace_back(bytes->data(), bytes->size());
  }
  request.timeout = settings.timeout;
  request.trusted_roots = settings.trusted_roots;
  request.stop = std::move(stop);
  const auto answer = base::https::post(request);
  if (!answer) {
    using Kind = base::https::PostFailure::Kind;
    switch (answer.error().kind) {
      case Kind::Timeout:
        return FeedbackSendFailure::TimedOut;
      case Kind::NetworkDown:
      case Kind::Unreachable:
        return FeedbackSendFailure::Offline;
      case Kind::Stopped:  // nobody waits for it any more
      case Kind::Other:
        return FeedbackSendFailure::ConnectionFailed;
    }
    return FeedbackSendFailure::ConnectionFailed;
  }
  return judge(answer->status, answer->body);
}

// The threads of the sends under way. A finished one is joined when the next send starts; the
// rest are stopped and joined when the sender goes.
struct HttpFeedbackSender::Sends {
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mutex;
  std::vector<Worker> workers;

  template <class Job>
  std::stop_source start(Job job) {
    std::lock_guard lock(mutex);
    std::erase_if(workers, [](const Worker& w) { return w.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([job = std::move(job), done](std::stop_token stop) mutable {
      job(std::move(stop));
      done->store(true);
    });
    auto stop = thread.get_stop_source();
    workers.push_back(Worker{std::move(done), std::move(thread)});
    return stop;
  }

  ~Sends() {
    std::lock_guard lock(mutex);
    // All are asked first, so that they end together rather than one after another.
    for (auto& w : workers) w.thread.request_stop();
    workers.clear();
  }
};

HttpFeedbackSender::HttpFeedbackSender(Settings settings)
    : settings_(std::move(settings)), sends_(std::make_unique<Sends>()) {}
HttpFeedbackSender::HttpFeedbackSender(HttpFeedbackSender&&) noexcept = default;
HttpFeedbackSender::~HttpFeedbackSender() = default;

asio::awaitable<std::optional<FeedbackSendFailure>> HttpFeedbackSender::send_async(
    FeedbackSubmission submission) {
  using Result = std::optional<FeedbackSendFailure>;
  auto [answer, answered] = base::async::bounded_channel<Result>(1);
  // The post blocks, so it runs on a thread of the sender's; its answer comes back through the
  // channel, whose wait resumes this coroutine on its own executor and counts as that executor's
  // work. Nothing is posted to the caller's loop once the wait is gone.
  std::stop_source stop =
      sends_->start([settings = settings_, submission = std::move(submission),
                     answer = std::move(answer)](std::stop_token token) mutable {
        const Result result = HttpFeedbackSender::post(settings, submission, std::move(token));
        (void)answer.try_send(result);
      });
  // An abort, or the caller's loop destroying this frame, ends the post too.
  struct StopOnExit {
    std::stop_source stop;
    ~StopOnExit() { stop.request_stop(); }
  } stopping{std::move(stop)};
  auto receiving = answered.recv();
  auto received = co_await std::move(receiving);
  if (!received) co_return FeedbackSendFailure::ConnectionFailed;
  co_return *received;
}

}  // namespace quillmere::configurator_kit
