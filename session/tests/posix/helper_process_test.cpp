// The whole link against the real helper program: quillmere-core --windows-session started as a
// child process on two pipes, driven through the service's link and the remote desktop.

#include "quillmere/session/testing/helper_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "quillmere/session/remote_capture.hpp"
#include "quillmere/session/remote_desktop.hpp"

namespace quillmere::session {
namespace {

using namespace std::chrono_literals;

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> op) {
  std::future<T> done = asio::co_spawn(io, std::move(op), asio::use_future);
  io.restart();
  while (done.wait_for(0s) != std::future_status::ready) io.run_for(10ms);
  return done.get();
}

TEST(SessionHelperProcess, ServesTheLinkUntilItIsKilled) {
  SessionLink link;
  testing::HelperProcess helper = testing::HelperProcess::start(link, QUILLMERE_CORE, "4:1");
  ASSERT_GT(helper.pid, 0);

  // The helper's first frame: its desktop accepts insertion.
  EXPECT_TRUE(testing::wait_for([&] { return link.accepts_insertion(); }, 10s));

  RemoteDesktop desktop(link, platform::Accessibility::NotRequired);
  auto parts = desktop.start();
  ASSERT_TRUE(parts);
  EXPECT_TRUE(parts->input->inject_key(4, true));

  // Capture starts in the helper, and its scripted key reaches the relay.
  asio::io_context io;
  platform::StartedCapture started = run_on(io, desktop.capture());
  EXPECT_EQ(started.state.unavailable, std::nullopt);
  std::optional<platform::CapturedInput> input = run_on(io, started.session->next_event());
  ASSERT_TRUE(input);
  EXPECT_EQ(input->event, platform::CapturedEvent(platform::captured::Key{4, true, 0}));

  // A request waiting on a helper that is then killed fails at once with the helper gone.
  ASSERT_EQ(::kill(helper.pid, SIGSTOP), 0);
  auto waiting = std::async(std::launch::async, [&] {
    return link.request(std::nullopt, request::ClipboardRead{}, 30s);
  });
  EXPECT_EQ(waiting.wait_for(1s), std::future_status::timeout);  // it is waiting by now
  ASSERT_EQ(::kill(helper.pid, SIGKILL), 0);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto failed = waiting.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the session desktop went away");
  EXPECT_TRUE(testing::wait_for([&] { return !link.accepts_insertion(); }, 5s));
  helper.reap();
}

}  // namespace
}  // namespace quillmere::session
