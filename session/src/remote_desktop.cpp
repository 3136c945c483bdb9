#include "quillmere/session/remote_desktop.hpp"

#include <fmt/format.h>

#include "quillmere/base/log.hpp"
#include "quillmere/session/remote_capture.hpp"

namespace quillmere::session {
namespace {

// The outcome of a request that expects `Done`: its own failure text passes unchanged.
platform::Outcome<> done_outcome(SessionLink& link, SessionRequest request,
                                 base::clock::Duration timeout) {
  auto done = expect_reply<reply::Done>(link, std::move(request), timeout);
  if (!done) return std::unexpected(std::move(done.error()));
  return done->result;
}

}  // namespace

// ---- input

std::string RemoteInput::current_screen() const {
  std::lock_guard lock(mutex_);
  return current_screen_;
}

domain::Point RemoteInput::pointer_position() const {
  std::lock_guard lock(mutex_);
  return domain::Point{x_, y_};
}

bool RemoteInput::has_focus() const {
  std::lock_guard lock(mutex_);
  return has_focus_;
}

void RemoteInput::enter_screen(std::string screen, double x, double y) {
  std::lock_guard lock(mutex_);
  entered_.push_back(platform::EnteredScreen{screen, x, y});
  current_screen_ = std::move(screen);
  x_ = x;
  y_ = y;
}

void RemoteInput::set_focus(bool focus) {
  std::lock_guard lock(mutex_);
  has_focus_ = focus;
}

void RemoteInput::set_pointer_position(double x, double y) {
  std::lock_guard lock(mutex_);
  x_ = x;
  y_ = y;
}

void RemoteInput::set_cursor_visible(bool visible) {
  (void)link_.notify(request::SetCursorVisible{visible});
}

std::vector<platform::EnteredScreen> RemoteInput::entered_screens() const {
  std::lock_guard lock(mutex_);
  return entered_;
}

platform::Outcome<> RemoteInput::inject_key(std::uint16_t key, bool pressed) {
  return done_outcome(link_, request::InjectKey{key, pressed}, insertion_timeout);
}

void RemoteInput::switch_layout() {
  if (!has_focus()) return;
  auto done = done_outcome(link_, request::LayoutSwitch{}, insertion_timeout);
  if (!done)
    base::log::warn(remote_targets::input, platform::texts::layout_switch_failed,
                    {base::log::field("error", done.error())});
}

platform::Outcome<> RemoteInput::inject_pointer(const domain::Screen& screen, double x, double y,
                                                const platform::PointerAction& action) {
  return done_outcome(link_, request::InjectPointer{screen, x, y, action}, insertion_timeout);
}

platform::Outcome<> RemoteInput::release_button(platform::MouseButton button) {
  return done_outcome(link_, request::ReleaseButton{button}, insertion_timeout);
}

bool RemoteInput::cross_screen_edge(const domain::Screen& target, double x, double y,
                                    std::int32_t step_x, std::int32_t step_y) {
  auto crossed = expect_reply<reply::Crossed>(
      link_, request::CrossScreenEdge{target, x, y, step_x, step_y}, insertion_timeout);
  return crossed && crossed->crossed;
}

// ---- clipboard

std::optional<std::uint64_t> RemoteClipboard::change_count() {
  auto count =
      expect_reply<reply::ChangeCount>(link_, request::ClipboardChangeCount{}, desktop_timeout);
  return count ? count->count : std::nullopt;
}

std::optional<domain::ClipboardCopy> RemoteClipboard::read() {
  auto content = expect_reply<reply::Clipboard>(link_, request::ClipboardRead{}, desktop_timeout);
  return content ? std::move(content->copy) : std::nullopt;
}

platform::Outcome<> RemoteClipboard::write(const domain::ClipboardCopy& copy) {
  return done_outcome(link_, request::ClipboardWrite{copy}, desktop_timeout);
}

platform::Outcome<> RemoteClipboard::clear() {
  return done_outcome(link_, request::ClipboardClear{}, desktop_timeout);
}

// ---- displays

platform::Outcome<std::vector<domain::Screen>> RemoteDisplays::read(std::string_view node_id) {
  auto screens =
      expect_reply<reply::Screens>(link_, request::Displays{std::string(node_id)}, desktop_timeout);
  if (!screens) return std::unexpected(std::move(screens.error()));
  return std::move(screens->screens);
}

platform::Outcome<> RemoteDisplays::apply(std::string_view node_id,
                                          const platform::DisplayPlacement& placement) {
  return done_outcome(link_, request::MoveScreen{std::string(node_id), placement}, desktop_timeout);
}

// ---- Portal output

void RemotePortalOutput::program(const PortalProgram& program) {
  const auto [generation, attached] = link_.attachment();
  if (!attached) return;
  // `sent_` is held while the link's own lock is taken inside notify; nothing takes them in the
  // other order.
  std::lock_guard lock(mutex_);
  const auto entry = std::make_pair(generation, program.revision);
  if (auto it = sent_.find(program.key); it != sent_.end() && it->second == entry) return;
  if (link_.notify(request::Program{program})) sent_.insert_or_assign(program.key, entry);
}

void RemotePortalOutput::draw(const std::vector<PortalLayer>& layers) {
  (void)link_.notify(request::Draw{layers});
}

void RemotePortalOutput::crossings(const std::vector<CrossingStrip>& strips) {
  (void)link_.notify(request::Crossings{strips});
}

// ---- the desktop

std::string RemoteDesktop::describe() const {
  return fmt::format("RemoteDesktop {{ link: {}, capture_accessibility: {} }}", link_.debug(),
                     platform::status_name(capture_accessibility_));
}

platform::Outcome<platform::DesktopParts> RemoteDesktop::start() {
  platform::DesktopParts parts;
  parts.input = std::make_shared<RemoteInput>(link_);
  parts.clipboard = std::make_shared<RemoteClipboard>(link_);
  parts.displays = std::make_shared<RemoteDisplays>(link_);
  parts.portal_output = std::make_shared<RemotePortalOutput>(link_);
  // Display changes of the session desktop reach the Node through the link.
  parts.pushes_display_changes = true;
  return parts;
}

platform::Capture RemoteDesktop::capture() {
  return RemoteCapture::start(link_, capture_accessibility_);
}

bool RemoteDesktop::accepts_insertion() const { return link_.accepts_insertion(); }

base::async::WatchReceiver<bool> RemoteDesktop::watch_state() const {
  return link_.watch_insertion();
}

platform::Outcome<> RemoteDesktop::notify_join(const platform::JoinNotice& notice) {
  return done_outcome(link_, request::NotifyJoin{notice}, desktop_timeout);
}

platform::Outcome<> RemoteDesktop::notify_update(const platform::UpdateNotice& notice) {
  return done_outcome(link_, request::NotifyUpdate{notice}, desktop_timeout);
}

}  // namespace quillmere::session
