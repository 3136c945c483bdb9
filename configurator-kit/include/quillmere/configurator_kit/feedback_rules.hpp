#pragma once
// What the feedback page shows around its form, UI-free: the message counters, the send hint,
// the texts of the send failures and of the screenshot messages, the message box's line endings
// and the size of a screenshot's thumbnail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/configurator_kit/feedback.hpp"

namespace quillmere::configurator_kit {

class Loc;

struct FeedbackCounter {
  std::string text;
  bool is_count = false;  // "n / 5,000" rather than the characters still needed
  bool warning = false;   // above 4,500 characters
  bool operator==(const FeedbackCounter&) const = default;
};

struct FeedbackPageRules {
  static FeedbackCounter counter(std::size_t length, const Loc& loc);
  // The hint beside "Send" for the characters still needed (50 − n, may be negative).
  static std::string send_hint(std::int64_t remaining, bool has_topic, bool email_valid,
                               const Loc& loc);
  static std::string failure_text(FeedbackSendFailure failure, const Loc& loc);
  static std::string screenshot_message(FeedbackScreenshotFailure failure, std::string_view name,
                                        const Loc& loc);
  // Every CR LF and then every remaining CR become LF.
  static std::string normalise_line_ends(std::string_view text);

  struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
  };
  // Scaled so that the larger side is at most 240, never enlarged, each side at least 1.
  static Size thumbnail_size(int width, int height);
  static constexpr int thumbnail_limit = 240;
};

}  // namespace quillmere::configurator_kit
