#include "quillmere/node/testing/scripted_capture.hpp"

namespace quillmere::node::testing {

ScriptedCapture::ScriptedCapture() {
  auto [tx, rx] = base::async::channel<platform::CapturedInput>();
  script = std::move(tx);
  events_.emplace(std::move(rx));
}

ScriptedCapture::~ScriptedCapture() = default;

asio::awaitable<bool> ScriptedCapture::grab() {
  ++grabs;
  co_return grab_answer;
}

asio::awaitable<bool> ScriptedCapture::release(std::optional<platform::ReleasePlace> place) {
  releases.push_back(std::move(place));
  co_return release_answer;
}

asio::awaitable<bool> ScriptedCapture::suppress(bool on) {
  suppressions.push_back(on);
  co_return suppress_answer;
}

asio::awaitable<bool> ScriptedCapture::own_displays(platform::OwnDisplaysMode mode) {
  modes.push_back(std::move(mode));
  co_return own_displays_answer;
}

platform::CaptureState ScriptedCapture::state() const { return capture_state; }

bool ScriptedCapture::recovers() const { return true; }

asio::awaitable<std::optional<platform::CapturedInput>> ScriptedCapture::next_event() {
  auto taking = events_->recv();
  auto got = co_await std::move(taking);
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

std::optional<domain::Point> ScriptedCapture::cursor_position() const { return cursor; }

}  // namespace quillmere::node::testing
