// What demo mode uses in place of the system's registration and the feedback service: each
// waits its moment in virtual time and reports success.

#include "quillmere/configurator_kit/demo_shell.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "quillmere/base/clock.hpp"
#include "spawned.hpp"

namespace quillmere::configurator_kit {
namespace {

using namespace std::chrono_literals;
using testing::spawned;

TEST(DemoRegistration, RemovesNothingAndSucceedsAfterItsDelay) {
  for (const auto delay : {DemoRegistration::default_delay, base::clock::Duration(250ms)}) {
    base::clock::VirtualTime time;
    asio::io_context io;
    DemoRegistration registration(delay);
    EXPECT_EQ(registration.check_removal(), std::nullopt);
    EXPECT_TRUE(registration.service_registered());
    EXPECT_FALSE(registration.node_needs_start());
    auto starting = spawned(io, registration.start_node_async());
    base::clock::run_ready(io);
    ASSERT_TRUE(starting.ready());
    EXPECT_EQ(starting.get(), std::nullopt);

    auto removing = spawned(io, registration.unregister_async());
    base::clock::advance(io, delay - 1ms);
    EXPECT_FALSE(removing.ready());
    base::clock::advance(io, 1ms);
    ASSERT_TRUE(removing.ready());
    const auto removed = removing.get();
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, std::nullopt);
  }
  EXPECT_EQ(DemoRegistration::default_delay, 1s);
}

TEST(DemoFeedbackSender, ReportsTheMessageSentAfterFourTenthsOfASecond) {
  base::clock::VirtualTime time;
  asio::io_context io;
  DemoFeedbackSender sender;
  FeedbackSubmission submission;
  submission.text = std::string(60, 'x');
  auto sending = spawned(io, sender.send_async(submission));
  base::clock::advance(io, 399ms);
  EXPECT_FALSE(sending.ready());
  base::clock::advance(io, 1ms);
  ASSERT_TRUE(sending.ready());
  EXPECT_EQ(sending.get(), std::nullopt);

  // The feedback form runs its send through it as through the real sender.
  FeedbackForm form("1.0.0", sender, [] { return FeedbackDiagnostics{}; });
  form.select_topic(FeedbackTopic::Idea);
  form.update_text(std::string(60, 'y'));
  ASSERT_TRUE(form.can_send());
  // Named, so that its captures outlive the coroutine.
  const auto send = [&form]() -> asio::awaitable<bool> {
    auto sending = form.send_async();
    co_await std::move(sending);
    co_return true;
  };
  auto sent = spawned(io, send());
  base::clock::run_ready(io);
  EXPECT_EQ(form.state(), FeedbackState::Sending);
  base::clock::advance(io, 400ms);
  ASSERT_TRUE(sent.ready());
  EXPECT_EQ(form.state(), FeedbackState::Sent);
}

}  // namespace
}  // namespace quillmere::configurator_kit
