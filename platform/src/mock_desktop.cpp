#include "quillmere/platform/mock_desktop.hpp"

#include <fmt/format.h>

#include <utility>

#include "quillmere/base/async/wakeup.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/base/sync/named_mutex.hpp"

namespace quillmere::platform {

namespace {

constexpr std::string_view log_target = "quillmere_platform::mock";

// Runs `step` on the locked value. A lock poisoned by an earlier failure gives its text; callers
// that cannot fail answer neutrally and the poisoning is logged.
template <class T, class F>
auto locked(base::sync::NamedMutex<T>& mutex, F&& step) -> Outcome<std::invoke_result_t<F, T&>> {
  auto guard = mutex.lock();
  if (!guard) {
    const std::string failure = base::sync::text(guard.error());
    base::log::error(log_target, "mock desktop record unusable",
                     {base::log::field("error", failure)});
    return std::unexpected(failure);
  }
  if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
    std::forward<F>(step)(**guard);
    return {};
  } else {
    return std::forward<F>(step)(**guard);
  }
}

template <class T, class F>
auto read_or_empty(base::sync::NamedMutex<T>& mutex, F&& step) {
  using R = std::invoke_result_t<F, T&>;
  return locked(mutex, std::forward<F>(step)).value_or(R{});
}

std::string_view mode_name(OwnDisplaysMode::Kind kind) {
  switch (kind) {
    case OwnDisplaysMode::Kind::System:
      return "System";
    case OwnDisplaysMode::Kind::Held:
      return "Held";
    case OwnDisplaysMode::Kind::Planned:
      return "Planned";
  }
  return "System";
}

}  // namespace

struct MockDesktop::Recorders {
  base::sync::NamedMutex<std::vector<std::vector<PortalLayer>>> drawings{"drawings lock"};
  base::sync::NamedMutex<std::vector<PortalProgram>> programs{"programs lock"};
  base::sync::NamedMutex<std::vector<PortalFailure>> failures{"failures lock"};
  base::sync::NamedMutex<std::vector<std::vector<CrossingStrip>>> crossings{"crossings lock"};
  base::sync::NamedMutex<std::vector<JoinNotice>> notifications{"notifications lock"};
  base::sync::NamedMutex<std::optional<std::vector<UpdateNotice>>> update_notifications{
      "update notifications lock"};
  base::sync::NamedMutex<std::optional<std::string>> notify_error{"notify error lock"};
  std::atomic<bool> suppressed{false};
  base::sync::NamedMutex<OwnDisplaysMode> own_displays{"own displays lock"};
  std::atomic<bool> plans_refused{false};
};

namespace {

using Recorders = MockDesktop::Recorders;

// ---- input

struct InputRecord {
  std::string current_screen;
  std::vector<EnteredScreen> entered_screens;
  std::vector<PointerInsertion> inserted_pointers;
  std::vector<PointerInsertion> rejected_pointers;
  std::vector<MouseButton> released_buttons;
  std::vector<KeyInsertion> inserted_keys;
  std::vector<KeyInsertion> rejected_keys;
  domain::Point pointer_position;
  std::uint64_t layout_switches = 0;
  std::uint32_t pointer_refusals = 0;
  std::uint32_t key_refusals = 0;
  bool has_focus = false;
  bool cursor_hidden = false;
};

class MockInput final : public InputBackend {
  mutable base::sync::NamedMutex<InputRecord> record_{"mock input lock"};

  template <class F>
  auto read(F&& step) const {
    return read_or_empty(record_, std::forward<F>(step));
  }

 public:
  std::string current_screen() const override {
    return read([](InputRecord& r) { return r.current_screen; });
  }
  domain::Point pointer_position() const override {
    return read([](InputRecord& r) { return r.pointer_position; });
  }
  bool has_focus() const override {
    return read([](InputRecord& r) { return r.has_focus; });
  }
  void enter_screen(std::string screen, double x, double y) override {
    (void)locked(record_, [&](InputRecord& r) {
      r.entered_screens.push_back(EnteredScreen{screen, x, y});
      r.current_screen = std::move(screen);
      r.pointer_position = domain::Point{x, y};
    });
  }
  void set_focus(bool focus) override {
    (void)locked(record_, [&](InputRecord& r) { r.has_focus = focus; });
  }
  void set_pointer_position(double x, double y) override {
    (void)locked(record_, [&](InputRecord& r) { r.pointer_position = domain::Point{x, y}; });
  }
  // Showing leaves the mark: the recorder tells whether the cursor was ever hidden.
  void set_cursor_visible(bool visible) override {
    if (visible) return;
    (void)locked(record_, [](InputRecord& r) { r.cursor_hidden = true; });
  }
  bool cursor_hidden() const override {
    return read([](InputRecord& r) { return r.cursor_hidden; });
  }
  std::vector<EnteredScreen> entered_screens() const override {
    return read([](InputRecord& r) { return r.entered_screens; });
  }
  Outcome<> inject_key(std::uint16_t key, bool pressed) override {
    auto refused = locked(record_, [&](InputRecord& r) {
      const KeyInsertion insertion{key, pressed};
      if (r.key_refusals > 0) {
        --r.key_refusals;
        r.rejected_keys.push_back(insertion);
        return true;
      }
      r.inserted_keys.push_back(insertion);
      return false;
    });
    if (!refused) return std::unexpected(std::move(refused).error());
    if (*refused) return std::unexpected(std::string(texts::key_rejected));
    return {};
  }
  std::vector<KeyInsertion> inserted_keys() const override {
    return read([](InputRecord& r) { return r.inserted_keys; });
  }
  // Counts every call, Focus or not.
  void switch_layout() override {
    (void)locked(record_, [](InputRecord& r) { ++r.layout_switches; });
  }
  std::uint64_t layout_switch_count() const override {
    return read([](InputRecord& r) { return r.layout_switches; });
  }
  // Neither outcome moves the current Screen or position: the caller records those itself.
  Outcome<> inject_pointer(const domain::Screen& screen, double x, double y,
                           const PointerAction& action) override {
    auto refused = locked(record_, [&](InputRecord& r) {
      PointerInsertion insertion{screen, x, y, action};
      if (r.pointer_refusals > 0) {
        --r.pointer_refusals;
        r.rejected_pointers.push_back(std::move(insertion));
        return true;
      }
      r.inserted_pointers.push_back(std::move(insertion));
      return false;
    });
    if (!refused) return std::unexpected(std::move(refused).error());
    if (*refused) return std::unexpected(std::string(texts::pointer_rejected));
    return {};
  }
  Outcome<> release_button(MouseButton button) override {
    return locked(record_, [&](InputRecord& r) { r.released_buttons.push_back(button); });
  }
  // The in-memory desktop has no display edges to carry the pointer over.
  bool cross_screen_edge(const domain::Screen&, double, double, std::int32_t,
                         std::int32_t) override {
    return false;
  }
  std::vector<PointerInsertion> inserted_pointers() const override {
    return read([](InputRecord& r) { return r.inserted_pointers; });
  }
  std::vector<MouseButton> released_buttons() const override {
    return read([](InputRecord& r) { return r.released_buttons; });
  }
  void fail_pointer_insertions(std::uint32_t count) override {
    (void)locked(record_, [&](InputRecord& r) { r.pointer_refusals = count; });
  }
  void fail_key_insertions(std::uint32_t count) override {
    (void)locked(record_, [&](InputRecord& r) { r.key_refusals = count; });
  }
  std::vector<PointerInsertion> rejected_pointers() const override {
    return read([](InputRecord& r) { return r.rejected_pointers; });
  }
  std::vector<KeyInsertion> rejected_keys() const override {
    return read([](InputRecord& r) { return r.rejected_keys; });
  }
};

// ---- clipboard

struct ClipboardRecord {
  std::uint64_t changes = 0;
  std::optional<domain::ClipboardCopy> copy;
};

class MockClipboard final : public ClipboardBackend {
 public:
  std::optional<std::uint64_t> change_count() override {
    auto count = locked(record_, [](ClipboardRecord& r) { return r.changes; });
    if (!count) return std::nullopt;
    return *count;
  }
  std::optional<domain::ClipboardCopy> read() override {
    return read_or_empty(record_, [](ClipboardRecord& r) { return r.copy; });
  }
  Outcome<> write(const domain::ClipboardCopy& copy) override {
    return locked(record_, [&](ClipboardRecord& r) {
      ++r.changes;
      r.copy = copy;
    });
  }
  Outcome<> clear() override {
    return locked(record_, [](ClipboardRecord& r) {
      ++r.changes;
      r.copy.reset();
    });
  }

 private:
  base::sync::NamedMutex<ClipboardRecord> record_{"clipboard lock"};
};

// ---- Portal output

class MockPortalOutput final : public PortalOutput {
 public:
  explicit MockPortalOutput(std::shared_ptr<Recorders> recorders)
      : recorders_(std::move(recorders)) {}

  void program(const PortalProgram& program) override {
    (void)locked(recorders_->programs, [&](auto& list) { list.push_back(program); });
  }
  void draw(const std::vector<PortalLayer>& layers) override {
    (void)locked(recorders_->drawings, [&](auto& list) { list.push_back(layers); });
  }
  std::vector<PortalFailure> take_failures() override {
    return read_or_empty(recorders_->failures, [](auto& list) { return std::exchange(list, {}); });
  }
  void crossings(const std::vector<CrossingStrip>& strips) override {
    (void)locked(recorders_->crossings, [&](auto& list) { list.push_back(strips); });
  }

 private:
  std::shared_ptr<Recorders> recorders_;
};

// ---- capture

class MockCaptureSession final : public CaptureSession {
 public:
  MockCaptureSession(std::shared_ptr<Recorders> recorders, CaptureState state)
      : recorders_(std::move(recorders)), state_(std::move(state)) {}

  asio::awaitable<bool> grab() override { co_return !state_.unavailable.has_value(); }
  asio::awaitable<bool> release(std::optional<ReleasePlace>) override { co_return true; }
  asio::awaitable<bool> suppress(bool on) override {
    recorders_->suppressed.exchange(on);
    co_return true;
  }
  asio::awaitable<bool> own_displays(OwnDisplaysMode mode) override {
    if (mode.kind == OwnDisplaysMode::Kind::Planned && recorders_->plans_refused.load())
      co_return false;
    auto stored = locked(recorders_->own_displays,
                         [&](OwnDisplaysMode& current) { current = std::move(mode); });
    co_return stored.has_value();
  }
  CaptureState state() const override { return state_; }
  bool recovers() const override { return false; }
  // The in-memory capture yields no input: the wait ends only when it is cancelled.
  asio::awaitable<std::optional<CapturedInput>> next_event() override {
    auto never = base::async::wait(base::async::Wakeup::create());
    co_await std::move(never);
    co_return std::nullopt;
  }
  std::optional<domain::Point> cursor_position() const override { return std::nullopt; }

 private:
  std::shared_ptr<Recorders> recorders_;
  CaptureState state_;
};

Capture start_mock_capture(std::shared_ptr<Recorders> recorders, MockCaptureMode mode) {
  CaptureState state = mock_capture_state(mode);
  co_return StartedCapture{std::make_unique<MockCaptureSession>(std::move(recorders), state),
                           state};
}

}  // namespace

std::string_view name(MockCaptureMode mode) {
  switch (mode) {
    case MockCaptureMode::Running:
      return "Running";
    case MockCaptureMode::ReceiveOnly:
      return "ReceiveOnly";
    case MockCaptureMode::NoAccessibility:
      return "NoAccessibility";
    case MockCaptureMode::NoBackEnd:
      return "NoBackEnd";
  }
  return "Running";
}

CaptureState mock_capture_state(MockCaptureMode mode) {
  switch (mode) {
    case MockCaptureMode::Running:
      return CaptureState{Accessibility::Granted, std::nullopt};
    case MockCaptureMode::ReceiveOnly:
      return CaptureState{Accessibility::NotRequired, std::string(mock_texts::receive_only)};
    case MockCaptureMode::NoAccessibility:
      return CaptureState{Accessibility::Missing, std::string(mock_texts::no_accessibility)};
    case MockCaptureMode::NoBackEnd:
      return CaptureState{Accessibility::Unknown, std::string(mock_texts::no_back_end)};
  }
  return CaptureState{Accessibility::Granted, std::nullopt};
}

MockDesktop::MockDesktop() : recorders_(std::make_shared<Recorders>()) {}

std::string MockDesktop::describe() const {
  const auto optional_text = [](const std::optional<std::string>& text) {
    return text ? fmt::format("Some({:?})", *text) : std::string("None");
  };
  const auto updates = update_notifications();
  return fmt::format(
      "MockDesktop {{ drawings: {}, programs: {}, failures: {}, crossings: {}, notifications: {}, "
      "update_notifications: {}, notify_error: {}, capture: {}, suppressed: {}, own_displays: {}, "
      "plans_refused: {}, insertion: {} }}",
      drawings().size(), programs().size(), failures().size(), crossings().size(),
      notifications().size(), updates ? fmt::format("Some({})", updates->size()) : "None",
      optional_text(notify_error()), name(capture_mode()), suppressed(),
      mode_name(own_displays().kind), plans_refused(), accepts_insertion());
}

Outcome<DesktopParts> MockDesktop::start() {
  return DesktopParts{std::make_shared<MockInput>(), std::make_shared<MockClipboard>(),
                      std::make_shared<MockPortalOutput>(recorders_), nullptr, false};
}

Capture MockDesktop::capture() { return start_mock_capture(recorders_, capture_mode()); }

bool MockDesktop::accepts_insertion() const { return insertion_.accepts_insertion(); }

base::async::WatchReceiver<bool> MockDesktop::watch_state() const { return insertion_.subscribe(); }

// The list's lock is released before the error's lock is taken.
Outcome<> MockDesktop::notify_join(const JoinNotice& notice) {
  if (auto recorded =
          locked(recorders_->notifications, [&](auto& list) { list.push_back(notice); });
      !recorded)
    return recorded;
  if (auto error = notify_error()) return std::unexpected(std::move(*error));
  return {};
}

Outcome<> MockDesktop::notify_update(const UpdateNotice& notice) {
  auto shown = locked(recorders_->update_notifications, [&](auto& list) {
    if (!list) return false;
    list->push_back(notice);
    return true;
  });
  if (!shown) return std::unexpected(std::move(shown).error());
  if (!*shown) return std::unexpected(std::string(texts::no_notifications));
  if (auto error = notify_error()) return std::unexpected(std::move(*error));
  return {};
}

std::vector<std::vector<PortalLayer>> MockDesktop::drawings() const {
  return read_or_empty(recorders_->drawings, [](auto& list) { return list; });
}
std::vector<PortalProgram> MockDesktop::programs() const {
  return read_or_empty(recorders_->programs, [](auto& list) { return list; });
}
std::vector<PortalFailure> MockDesktop::failures() const {
  return read_or_empty(recorders_->failures, [](auto& list) { return list; });
}
std::vector<std::vector<CrossingStrip>> MockDesktop::crossings() const {
  return read_or_empty(recorders_->crossings, [](auto& list) { return list; });
}
std::vector<JoinNotice> MockDesktop::notifications() const {
  return read_or_empty(recorders_->notifications, [](auto& list) { return list; });
}
std::optional<std::vector<UpdateNotice>> MockDesktop::update_notifications() const {
  return read_or_empty(recorders_->update_notifications, [](auto& list) { return list; });
}
std::optional<std::string> MockDesktop::notify_error() const {
  return read_or_empty(recorders_->notify_error, [](auto& error) { return error; });
}
MockCaptureMode MockDesktop::capture_mode() const { return capture_.load(); }
bool MockDesktop::suppressed() const { return recorders_->suppressed.load(); }
OwnDisplaysMode MockDesktop::own_displays() const {
  return read_or_empty(recorders_->own_displays, [](auto& mode) { return mode; });
}
bool MockDesktop::plans_refused() const { return recorders_->plans_refused.load(); }

void MockDesktop::add_failure(PortalFailure failure) {
  (void)locked(recorders_->failures, [&](auto& list) { list.push_back(std::move(failure)); });
}
void MockDesktop::show_update_notifications() {
  (void)locked(recorders_->update_notifications, [](auto& list) {
    if (!list) list.emplace();
  });
}
void MockDesktop::set_notify_error(std::optional<std::string> error) {
  (void)locked(recorders_->notify_error, [&](auto& current) { current = std::move(error); });
}
void MockDesktop::set_capture_mode(MockCaptureMode mode) { capture_.store(mode); }
void MockDesktop::set_plans_refused(bool refused) { recorders_->plans_refused.store(refused); }

}  // namespace quillmere::platform
