#include "quillmere/session/helper_desktop.hpp"

#include <charconv>
#include <utility>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/platform/mock_desktop.hpp"

namespace quillmere::session {
namespace {

// The script as a channel whose sender is gone: it gives the queued events, then Closed. Its wait
// loses nothing when abandoned, as a capture's wait must.
struct Script {
  explicit Script(std::vector<platform::CapturedEvent> script) {
    auto [sender, receiver] = base::async::channel<platform::CapturedEvent>();
    for (auto& event : script) (void)sender.send(std::move(event));
    events.emplace(std::move(receiver));
  }
  std::optional<base::async::Receiver<platform::CapturedEvent>> events;
};

class ScriptedSession final : public platform::CaptureSession {
 public:
  ScriptedSession(std::unique_ptr<platform::CaptureSession> inner, std::shared_ptr<Script> script)
      : inner_(std::move(inner)), script_(std::move(script)) {}

  asio::awaitable<bool> grab() override { return inner_->grab(); }
  asio::awaitable<bool> release(std::optional<platform::ReleasePlace> place) override {
    return inner_->release(std::move(place));
  }
  asio::awaitable<bool> suppress(bool on) override { return inner_->suppress(on); }
  asio::awaitable<bool> own_displays(platform::OwnDisplaysMode mode) override {
    return inner_->own_displays(std::move(mode));
  }
  platform::CaptureState state() const override { return inner_->state(); }
  bool recovers() const override { return inner_->recovers(); }
  asio::awaitable<std::optional<platform::CapturedInput>> next_event() override {
    auto scripted = script_->events->recv();
    auto event = co_await std::move(scripted);
    if (event) co_return platform::CapturedInput{std::move(*event), base::clock::Clock::now()};
    auto waiting = inner_->next_event();
    co_return co_await std::move(waiting);
  }
  std::optional<domain::Point> cursor_position() const override {
    return inner_->cursor_position();
  }

 private:
  std::unique_ptr<platform::CaptureSession> inner_;
  std::shared_ptr<Script> script_;
};

class ScriptedDesktop final : public platform::Desktop {
 public:
  explicit ScriptedDesktop(std::vector<platform::CapturedEvent> script)
      : script_(std::make_shared<Script>(std::move(script))) {}

  std::string describe() const override { return "in-memory session desktop"; }
  platform::Outcome<platform::DesktopParts> start() override { return mock_.start(); }
  platform::Capture capture() override {
    return [](platform::Capture inner, std::shared_ptr<Script> script) -> platform::Capture {
      platform::StartedCapture started = co_await std::move(inner);
      started.session = std::make_unique<ScriptedSession>(std::move(started.session), script);
      co_return started;
    }(mock_.capture(), script_);
  }
  platform::MockDesktop* as_mock() override { return &mock_; }
  bool accepts_insertion() const override { return mock_.accepts_insertion(); }
  base::async::WatchReceiver<bool> watch_state() const override { return mock_.watch_state(); }
  platform::Outcome<> notify_join(const platform::JoinNotice& notice) override {
    return mock_.notify_join(notice);
  }
  platform::Outcome<> notify_update(const platform::UpdateNotice& notice) override {
    return mock_.notify_update(notice);
  }

 private:
  platform::MockDesktop mock_;
  std::shared_ptr<Script> script_;
};

}  // namespace

std::shared_ptr<platform::Desktop> in_memory_helper_desktop(
    std::vector<platform::CapturedEvent> script) {
  return std::make_shared<ScriptedDesktop>(std::move(script));
}

std::optional<std::vector<platform::CapturedEvent>> scripted_keys(std::string_view text) {
  std::vector<platform::CapturedEvent> keys;
  if (text.empty()) return keys;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view usage = item.substr(0, colon);
    const std::string_view pressed = item.substr(colon + 1);
    std::uint16_t key = 0;
    const auto [end, error] = std::from_chars(usage.data(), usage.data() + usage.size(), key);
    if (usage.empty() || error != std::errc{} || end != usage.data() + usage.size())
      return std::nullopt;
    if (pressed != "0" && pressed != "1") return std::nullopt;
    keys.emplace_back(platform::captured::Key{key, pressed == "1", 0});
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return keys;
}

}  // namespace quillmere::session
