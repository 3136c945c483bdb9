// The demo's registration and feedback sender: they wait a moment and change nothing.

#include "quillmere/configurator_kit/demo_shell.hpp"

#include <asio/this_coro.hpp>

#include "quillmere/base/async/wakeup.hpp"

namespace quillmere::configurator_kit {

namespace {

// A wait on the coroutine's own executor; a cancelled wait ends early, as the pages' waits do.
asio::awaitable<void> wait(base::clock::Duration delay) {
  base::clock::Timer timer(co_await asio::this_coro::executor, delay);
  [[maybe_unused]] auto [ignored] = co_await timer.async_wait(base::async::use_tuple);
}

}  // namespace

asio::awaitable<std::optional<ServiceControlError>> DemoRegistration::start_node_async() {
  co_return std::nullopt;
}

asio::awaitable<std::expected<std::optional<InstallError>, std::string>>
DemoRegistration::unregister_async() {
  auto waiting = wait(delay_);
  co_await std::move(waiting);
  co_return std::optional<InstallError>{};
}

asio::awaitable<std::optional<FeedbackSendFailure>> DemoFeedbackSender::send_async(
    FeedbackSubmission) {
  auto waiting = wait(delay);
  co_await std::move(waiting);
  co_return std::nullopt;
}

}  // namespace quillmere::configurator_kit
