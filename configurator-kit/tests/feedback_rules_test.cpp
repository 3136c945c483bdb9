// The feedback page's texts and sizes around its form.
#include "quillmere/configurator_kit/feedback_rules.hpp"

#include <gtest/gtest.h>

#include "quillmere/configurator_kit/loc/loc.hpp"

namespace quillmere::configurator_kit {
namespace {

const Loc& english() {
  static const Loc loc("en-US");
  return loc;
}

TEST(FeedbackPageRules, CountersByLength) {
  using R = FeedbackPageRules;
  EXPECT_EQ(R::counter(0, english()), (FeedbackCounter{"50 more characters needed", false, false}));
  EXPECT_EQ(R::counter(49, english()), (FeedbackCounter{"1 more character needed", false, false}));
  EXPECT_EQ(R::counter(50, english()), (FeedbackCounter{"50 / 5,000", true, false}));
  EXPECT_EQ(R::counter(4500, english()), (FeedbackCounter{"4,500 / 5,000", true, false}));
  EXPECT_EQ(R::counter(4501, english()), (FeedbackCounter{"4,501 / 5,000", true, true}));
}

TEST(FeedbackPageRules, SendHint) {
  using R = FeedbackPageRules;
  EXPECT_EQ(R::send_hint(3, false, true, english()),
            "Choose a topic and write at least 50 characters");
  EXPECT_EQ(R::send_hint(3, true, true, english()), "Write at least 50 characters");
  EXPECT_EQ(R::send_hint(0, false, true, english()), "Choose a topic");
  EXPECT_EQ(R::send_hint(-10, true, true, english()), "");
  EXPECT_EQ(R::send_hint(0, true, false, english()), "Correct the reply e-mail");
}

TEST(FeedbackPageRules, FailureAndScreenshotTexts) {
  using F = FeedbackSendFailure;
  using R = FeedbackPageRules;
  EXPECT_EQ(R::failure_text(F::Offline, english()),
            "You’re offline. Connect to the internet and try again.");
  EXPECT_EQ(R::failure_text(F::DuplicateField, english()),
            "The feedback server couldn’t read the submission.");
  EXPECT_EQ(R::failure_text(F::MethodNotAllowed, english()),
            "The feedback service could not be found.");
  EXPECT_EQ(R::failure_text(F::Unavailable, english()),
            "The feedback server couldn’t save the message. Try again later.");
  EXPECT_EQ(R::screenshot_message(FeedbackScreenshotFailure::TooMany, "a.png", english()),
            "“a.png” wasn’t attached. You can attach up to 3 screenshots.");
  EXPECT_EQ(R::screenshot_message(FeedbackScreenshotFailure::Unsupported, "dir", english()),
            "“dir” isn’t a valid PNG or JPEG image.");
}

TEST(FeedbackPageRules, LineEndsAndThumbnails) {
  using R = FeedbackPageRules;
  EXPECT_EQ(R::normalise_line_ends("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
  EXPECT_EQ(R::thumbnail_size(1920, 1080), (R::Size{240, 135}));
  EXPECT_EQ(R::thumbnail_size(100, 3000), (R::Size{8, 240}));
  EXPECT_EQ(R::thumbnail_size(120, 80), (R::Size{120, 80}));  // never enlarged
  EXPECT_EQ(R::thumbnail_size(2400, 1), (R::Size{240, 1}));
}

}  // namespace
}  // namespace quillmere::configurator_kit
