#pragma once
// The desktop of a Node that runs in the service: every operation that needs the interactive
// desktop becomes a request over the session link to the session helper, which carries it out on
// its own desktop. What only the Node needs (the Screen it believes the pointer is on, where,
// whether it holds Focus) stays here and never crosses the link.
//
// Insertion requests wait 2 s for their answer, everything else 5 s; cursor visibility, Portal
// programs, draws and crossing strips are sent without waiting. Failures of the link come back as
// its texts; a reply of another kind than the one expected fails with "unexpected session desktop
// reply: {}".

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillmere/base/clock.hpp"
#include "quillmere/platform/desktop.hpp"
#include "quillmere/session/link.hpp"

namespace quillmere::session {

inline constexpr base::clock::Duration insertion_timeout = std::chrono::seconds(2);
inline constexpr base::clock::Duration desktop_timeout = std::chrono::seconds(5);

namespace remote_targets {
inline constexpr std::string_view input = "quillmere_core::desktop::remote::input";
inline constexpr std::string_view capture = "quillmere_core::desktop::remote::capture";
}  // namespace remote_targets

// Sends the request and unpacks a reply of kind R; the link's failure, or "unexpected session
// desktop reply: {}" for any other kind.
template <class R>
[[nodiscard]] LinkResult<R> expect_reply(SessionLink& link, SessionRequest request,
                                         base::clock::Duration timeout) {
  auto answered = link.request(std::nullopt, std::move(request), timeout);
  if (!answered) return std::unexpected(std::move(answered.error()));
  if (auto* r = std::get_if<R>(&*answered)) return std::move(*r);
  return std::unexpected(platform::texts::unexpected_reply(debug_text(*answered)));
}

class RemoteInput final : public platform::InputBackend {
 public:
  explicit RemoteInput(SessionLink link) : link_(std::move(link)) {}

  std::string current_screen() const override;
  domain::Point pointer_position() const override;
  bool has_focus() const override;
  void enter_screen(std::string screen, double x, double y) override;
  void set_focus(bool focus) override;
  void set_pointer_position(double x, double y) override;
  void set_cursor_visible(bool visible) override;
  bool cursor_hidden() const override { return false; }
  std::vector<platform::EnteredScreen> entered_screens() const override;
  platform::Outcome<> inject_key(std::uint16_t key, bool pressed) override;
  std::vector<platform::KeyInsertion> inserted_keys() const override { return {}; }
  // Only while this Node holds Focus; a failure is logged, never handed back.
  void switch_layout() override;
  std::uint64_t layout_switch_count() const override { return 0; }
  platform::Outcome<> inject_pointer(const domain::Screen& screen, double x, double y,
                                     const platform::PointerAction& action) override;
  platform::Outcome<> release_button(platform::MouseButton button) override;
  bool cross_screen_edge(const domain::Screen& target, double x, double y, std::int32_t step_x,
                         std::int32_t step_y) override;
  std::vector<platform::PointerInsertion> inserted_pointers() const override { return {}; }
  std::vector<platform::MouseButton> released_buttons() const override { return {}; }
  void fail_pointer_insertions(std::uint32_t) override {}
  void fail_key_insertions(std::uint32_t) override {}
  std::vector<platform::PointerInsertion> rejected_pointers() const override { return {}; }
  std::vector<platform::KeyInsertion> rejected_keys() const override { return {}; }

 private:
  SessionLink link_;
  mutable std::mutex mutex_;
  std::string current_screen_;
  std::vector<platform::EnteredScreen> entered_;
  double x_ = 0.0;
  double y_ = 0.0;
  bool has_focus_ = false;
};

class RemoteClipboard final : public platform::ClipboardBackend {
 public:
  explicit RemoteClipboard(SessionLink link) : link_(std::move(link)) {}
  std::optional<std::uint64_t> change_count() override;
  std::optional<domain::ClipboardCopy> read() override;
  platform::Outcome<> write(const domain::ClipboardCopy& copy) override;
  platform::Outcome<> clear() override;

 private:
  SessionLink link_;
};

class RemoteDisplays final : public platform::Displays {
 public:
  explicit RemoteDisplays(SessionLink link) : link_(std::move(link)) {}
  std::string describe() const override { return "RemoteDisplays"; }
  platform::Outcome<std::vector<domain::Screen>> read(std::string_view node_id) override;
  // No watcher: display changes of the session desktop arrive through the link.
  platform::Outcome<std::optional<platform::DisplayChanges>> watch() override {
    return std::nullopt;
  }
  platform::Outcome<> apply(std::string_view node_id,
                            const platform::DisplayPlacement& placement) override;

 private:
  SessionLink link_;
};

// Sends each Portal program once per helper and revision: a new helper gets every program again
// the first time it is used.
class RemotePortalOutput final : public platform::PortalOutput {
 public:
  explicit RemotePortalOutput(SessionLink link) : link_(std::move(link)) {}
  void program(const PortalProgram& program) override;
  void draw(const std::vector<PortalLayer>& layers) override;
  std::vector<PortalFailure> take_failures() override { return link_.take_failures(); }
  void crossings(const std::vector<CrossingStrip>& strips) override;

 private:
  SessionLink link_;
  std::mutex mutex_;
  // Program key: the generation of the helper that got it and the revision it got.
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> sent_;
};

class RemoteDesktop final : public platform::Desktop {
 public:
  RemoteDesktop(SessionLink link, platform::Accessibility capture_accessibility)
      : link_(std::move(link)), capture_accessibility_(capture_accessibility) {}

  std::string describe() const override;
  // Fresh parts over the same link; sends nothing and never fails, also with no helper attached.
  platform::Outcome<platform::DesktopParts> start() override;
  // The capture relay: it starts capture in whichever helper is attached.
  platform::Capture capture() override;
  bool accepts_insertion() const override;
  // Wakes on the next AcceptsInsertion report of the helper, even one repeating the value.
  base::async::WatchReceiver<bool> watch_state() const override;
  platform::Outcome<> notify_join(const platform::JoinNotice& notice) override;
  platform::Outcome<> notify_update(const platform::UpdateNotice& notice) override;

 private:
  SessionLink link_;
  platform::Accessibility capture_accessibility_;
};

}  // namespace quillmere::session
