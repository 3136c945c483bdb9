#pragma once
// A capture whose answers the test sets and whose every request is recorded, with captured input
// the test feeds through a channel; and a helper that runs one asynchronous step to its end.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/platform/desktop.hpp"

namespace quillmere::node::testing {

class ScriptedCapture final : public platform::CaptureSession {
 public:
  ScriptedCapture();
  ~ScriptedCapture() override;

  // The answers of the next requests.
  bool grab_answer = true;
  bool release_answer = true;
  bool suppress_answer = true;
  bool own_displays_answer = true;
  platform::CaptureState capture_state{platform::Accessibility::Granted, std::nullopt};
  std::optional<domain::Point> cursor;  // physical pixels
  // Captured input handed out by next_event, in order; closing it ends the stream.
  std::optional<base::async::Sender<platform::CapturedInput>> script;

  // What was asked, oldest first.
  int grabs = 0;
  std::vector<std::optional<platform::ReleasePlace>> releases;
  std::vector<bool> suppressions;
  std::vector<platform::OwnDisplaysMode> modes;

  // The overrides are compiled once, in scripted_capture.cpp.
  asio::awaitable<bool> grab() override;
  asio::awaitable<bool> release(std::optional<platform::ReleasePlace> place) override;
  asio::awaitable<bool> suppress(bool on) override;
  asio::awaitable<bool> own_displays(platform::OwnDisplaysMode mode) override;
  platform::CaptureState state() const override;
  bool recovers() const override;
  asio::awaitable<std::optional<platform::CapturedInput>> next_event() override;
  std::optional<domain::Point> cursor_position() const override;

 private:
  std::optional<base::async::Receiver<platform::CapturedInput>> events_;
};

// Runs one asynchronous step on `io` until it completes and gives its result.
template <class T>
T run_step(asio::io_context& io, asio::awaitable<T> step) {
  std::optional<T> result;
  std::exception_ptr failed;
  asio::co_spawn(io, std::move(step), [&](std::exception_ptr e, T value) {
    failed = e;
    if (!e) result.emplace(std::move(value));
  });
  io.restart();
  io.run();
  if (failed) std::rethrow_exception(failed);
  return std::move(*result);
}

inline void run_step(asio::io_context& io, asio::awaitable<void> step) {
  std::exception_ptr failed;
  asio::co_spawn(io, std::move(step), [&](std::exception_ptr e) { failed = e; });
  io.restart();
  io.run();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace quillmere::node::testing
