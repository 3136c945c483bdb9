#pragma once
// What the shell uses in demo mode in place of the system: a registration whose removal changes
// nothing on this PC, and a feedback sender that sends nothing. Both only wait a moment, so the
// pages show their progress as they would.

#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>

#include "quillmere/base/clock.hpp"
#include "quillmere/configurator_kit/feedback.hpp"
#include "quillmere/configurator_kit/node_removal.hpp"

namespace quillmere::configurator_kit {

class DemoRegistration final : public INodeRegistration {
 public:
  static constexpr base::clock::Duration default_delay = std::chrono::seconds(1);
  explicit DemoRegistration(base::clock::Duration delay = default_delay) : delay_(delay) {}

  std::optional<InstallError> check_removal() override { return std::nullopt; }
  bool service_registered() override { return true; }
  bool node_needs_start() override { return false; }
  asio::awaitable<std::optional<ServiceControlError>> start_node_async() override;
  // Waits the delay, then reports success.
  asio::awaitable<std::expected<std::optional<InstallError>, std::string>> unregister_async()
      override;

 private:
  base::clock::Duration delay_;
};

class DemoFeedbackSender final : public FeedbackSender {
 public:
  static constexpr base::clock::Duration delay = std::chrono::milliseconds(400);
  // Waits 0.4 s, then reports the message sent.
  asio::awaitable<std::optional<FeedbackSendFailure>> send_async(
      FeedbackSubmission submission) override;
};

}  // namespace quillmere::configurator_kit
