// The feedback page's texts around its form: counters, the send hint and the failure texts.

#include "quillmere/configurator_kit/feedback_rules.hpp"

#include <algorithm>
#include <cmath>

#include "quillmere/configurator_kit/loc/loc.hpp"

namespace quillmere::configurator_kit {

FeedbackCounter FeedbackPageRules::counter(std::size_t n, const Loc& loc) {
  if (n < feedback_min_text) {
    const std::size_t missing = feedback_min_text - n;
    return {
        loc.format(missing == 1 ? Msg::FeedbackMessageRemainingOne : Msg::FeedbackMessageRemaining,
                   {missing}),
        false, false};
  }
  return {loc.format(Msg::FeedbackMessageCount,
                     {loc.group_digits(n), loc.group_digits(feedback_max_text)}),
          true, n > 4'500};
}

std::string FeedbackPageRules::send_hint(std::int64_t remaining, bool has_topic, bool email_valid,
                                         const Loc& loc) {
  if (remaining > 0)
    return std::string(loc[has_topic ? Msg::FeedbackSendNeedsMessage : Msg::FeedbackSendHint]);
  if (!has_topic) return std::string(loc[Msg::FeedbackSendNeedsTopic]);
  return email_valid ? std::string() : std::string(loc[Msg::FeedbackSendNeedsEmail]);
}

std::string FeedbackPageRules::failure_text(FeedbackSendFailure f, const Loc& loc) {
  using F = FeedbackSendFailure;
  Msg id = Msg::FeedbackErrorServer;
  switch (f) {
    case F::Offline:
      id = Msg::FeedbackErrorOffline;
      break;
    case F::TimedOut:
      id = Msg::FeedbackErrorTimedOut;
      break;
    case F::ConnectionFailed:
      id = Msg::FeedbackErrorConnection;
      break;
    case F::UnexpectedResponse:
      id = Msg::FeedbackErrorResponse;
      break;
    case F::InvalidMultipart:
    case F::UnexpectedField:
    case F::DuplicateField:
    case F::InvalidFieldEncoding:
    case F::InvalidSubmissionId:
    case F::InvalidContentType:
      id = Msg::FeedbackErrorRequest;
      break;
    case F::UnknownAppId:
    case F::InvalidAppVersion:
      id = Msg::FeedbackErrorApp;
      break;
    case F::InvalidTopic:
      id = Msg::FeedbackErrorTopic;
      break;
    case F::InvalidTextLength:
      id = Msg::FeedbackErrorLength;
      break;
    case F::InvalidEmail:
      id = Msg::FeedbackErrorEmail;
      break;
    case F::TooManyScreenshots:
      id = Msg::FeedbackErrorScreenshotCount;
      break;
    case F::NotFound:
    case F::MethodNotAllowed:
      id = Msg::FeedbackErrorEndpoint;
      break;
    case F::RequestTooLarge:
      id = Msg::FeedbackErrorRequestSize;
      break;
    case F::ScreenshotTooLarge:
      id = Msg::FeedbackErrorScreenshotSize;
      break;
    case F::UnsupportedScreenshot:
      id = Msg::FeedbackErrorScreenshotFormat;
      break;
    case F::RateLimited:
      id = Msg::FeedbackErrorRateLimit;
      break;
    case F::InternalError:
    case F::Unavailable:
      id = Msg::FeedbackErrorServer;
      break;
  }
  return std::string(loc[id]);
}

std::string FeedbackPageRules::screenshot_message(FeedbackScreenshotFailure f,
                                                  std::string_view name, const Loc& loc) {
  Msg id = Msg::FeedbackScreenshotUnreadable;
  switch (f) {
    case FeedbackScreenshotFailure::TooMany:
      id = Msg::FeedbackScreenshotTooMany;
      break;
    case FeedbackScreenshotFailure::TooLarge:
      id = Msg::FeedbackScreenshotTooLarge;
      break;
    case FeedbackScreenshotFailure::Unsupported:
      id = Msg::FeedbackScreenshotUnsupported;
      break;
    case FeedbackScreenshotFailure::Unreadable:
      break;
  }
  return loc.format(id, {name});
}

std::string FeedbackPageRules::normalise_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

FeedbackPageRules::Size FeedbackPageRules::thumbnail_size(int width, int height) {
  const int larger = std::max(width, height);
  if (larger <= 0) return {1, 1};
  const double factor = std::min(1.0, double(thumbnail_limit) / larger);
  return {std::max(1, int(std::lround(width * factor))),
          std::max(1, int(std::lround(height * factor)))};
}

}  // namespace quillmere::configurator_kit
