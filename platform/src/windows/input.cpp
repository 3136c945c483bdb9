#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "quillmere/base/log.hpp"
#include "quillmere/base/utf8.hpp"
#include "quillmere/platform/key_codes.hpp"
#include "quillmere/platform/windows_input.hpp"

namespace quillmere::platform {

namespace {

constexpr std::string_view backend_target = "quillmere_core::backend::platform";
constexpr std::string_view windows_target = "quillmere_platform::windows";

template <class T>
void put(InputRecord& r, std::size_t at, T value) {
  std::memcpy(r.data() + at, &value, sizeof(T));
}

// The target pixel of a fraction of a display span: never one past its last pixel.
double pixel_in(double fraction, double span) {
  return std::min(std::floor(fraction * span), span - 1);
}

// A desktop pixel as SendInput's normalised absolute coordinate over the virtual desktop.
std::int32_t normalised(double pixel, double origin, double size) {
  const double n = std::ceil((pixel - origin) * 65536.0 / size);
  if (std::isnan(n)) return 0;
  return static_cast<std::int32_t>(std::clamp(n, 0.0, 65535.0));
}

Outcome<> send(InputSystem& system, std::span<const InputRecord> records, bool keyboard) {
  const auto asked = static_cast<std::uint32_t>(records.size());
  const std::uint32_t inserted = system.send_input(records);
  if (inserted == asked) return {};
  return std::unexpected(
      windows_input_texts::short_send(inserted, asked, keyboard, system.last_error()));
}

struct DisplayRect {
  double x, y, width, height;
};

DisplayRect display_of(const domain::Screen& screen, double primary_width, double primary_height) {
  if (screen.system) {
    const domain::DesktopRect& b = screen.system->bounds;
    return DisplayRect{b.x, b.y, b.width, b.height};
  }
  return DisplayRect{0, 0, primary_width, primary_height};
}

}  // namespace

namespace input_record {

InputRecord keyboard(std::uint16_t virtual_key, std::uint16_t scan_code, std::uint32_t flags) {
  InputRecord r{};
  put<std::uint32_t>(r, 0, 1);
  put(r, 8, virtual_key);
  put(r, 10, scan_code);
  put(r, 12, flags);
  put<std::uint32_t>(r, 16, 0);
  // The tag lets the capture side tell this system's own insertions from the user's input.
  put<std::uint64_t>(r, 24, injection_tag);
  return r;
}

InputRecord mouse(std::int32_t dx, std::int32_t dy, std::uint32_t mouse_data, std::uint32_t flags) {
  InputRecord r{};
  put<std::uint32_t>(r, 0, 0);
  put(r, 8, dx);
  put(r, 12, dy);
  put(r, 16, mouse_data);
  put(r, 20, flags);
  put<std::uint32_t>(r, 24, 0);
  put<std::uint64_t>(r, 32, injection_tag);
  return r;
}

}  // namespace input_record

ButtonFlags button_flags(MouseButton button) {
  switch (button) {
    case MouseButton::Left:
      return {0x0002, 0x0004, 0};
    case MouseButton::Right:
      return {0x0008, 0x0010, 0};
    case MouseButton::Middle:
      return {0x0020, 0x0040, 0};
    case MouseButton::Back:
      return {0x0080, 0x0100, 1};
    case MouseButton::Forward:
      return {0x0080, 0x0100, 2};
  }
  return {};
}

std::string windows_input_texts::short_send(std::uint32_t inserted, std::uint32_t asked,
                                            bool keyboard, std::uint32_t error) {
  return fmt::format("SendInput inserted {}/{} {} events ({})", inserted, asked,
                     keyboard ? "keyboard" : "mouse", win32_error_code(error));
}

std::string desktop_name_text(std::u16string_view name) {
  while (!name.empty() && name.back() == u'\0') name.remove_suffix(1);
  return base::utf8::from_utf16(name);
}

bool is_default_desktop(std::u16string_view name) {
  const std::string text = desktop_name_text(name);
  constexpr std::string_view expected = "default";
  return text.size() == expected.size() &&
         std::equal(text.begin(), text.end(), expected.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

bool desktop_receives_input(InputSystem& system, DesktopHandle desktop) {
  const SystemResult<bool> receives = system.desktop_receives_input(desktop);
  if (receives) return *receives;
  if (receives.error().code != error_invalid_parameter) return false;
  const SystemResult<std::u16string> name = system.desktop_name(desktop);
  if (!name || !is_default_desktop(*name)) return false;
  static std::atomic<bool> said{false};
  if (!said.exchange(true))
    base::log::info(windows_target, windows_input_texts::input_flag_unreadable,
                    {base::log::field("error", receives.error().text)});
  return true;
}

// ---- the insertions

Outcome<> insertion::key(InputSystem& system, std::uint16_t usage, bool pressed) {
  const std::optional<ScanCode> scan = scan_code_for_usage(usage);
  if (!scan) return {};
  std::uint32_t flags = input_record::key_scan_code;
  if (scan->extended) flags |= input_record::key_extended;
  if (!pressed) flags |= input_record::key_up;
  const InputRecord record = input_record::keyboard(0, scan->make_code, flags);
  return send(system, std::span(&record, 1), true);
}

namespace {

insertion::DesktopMetrics read_metrics(InputSystem& system) {
  using namespace win32_values;
  // The metrics are read per-monitor aware: otherwise Windows scales them for this thread's DPI and
  // the pixels would not be the displays' own.
  const DpiContext previous = system.set_per_monitor_dpi_awareness();
  insertion::DesktopMetrics m;
  m.virtual_x = system.system_metric(sm_xvirtualscreen);
  m.virtual_y = system.system_metric(sm_yvirtualscreen);
  m.virtual_width = system.system_metric(sm_cxvirtualscreen);
  m.virtual_height = system.system_metric(sm_cyvirtualscreen);
  m.primary_width = system.system_metric(sm_cxscreen);
  m.primary_height = system.system_metric(sm_cyscreen);
  if (previous != 0) system.restore_dpi_awareness(previous);
  return m;
}

}  // namespace

insertion::DesktopMetrics insertion::KeptMetrics::get(InputSystem& system) {
  // The count is read first: a change that comes during the read below raises it, so what was
  // read is taken again next time.
  const std::optional<std::uint64_t> changes = system.display_changes();
  std::lock_guard lock(mutex_);
  if (changes && read_at_ == changes) return metrics_;
  metrics_ = read_metrics(system);
  read_at_ = changes;
  return metrics_;
}

Outcome<> insertion::pointer(InputSystem& system, const domain::Screen& screen, double x, double y,
                             const PointerAction& action, KeptMetrics* kept) {
  const DesktopMetrics m = kept ? kept->get(system) : read_metrics(system);
  const double vx = m.virtual_x;
  const double vy = m.virtual_y;
  const double vw = m.virtual_width;
  const double vh = m.virtual_height;
  const double pw = m.primary_width;
  const double ph = m.primary_height;

  const DisplayRect r = display_of(screen, pw, ph);
  if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) ||
      !std::isfinite(r.height) || r.width < 1 || r.height < 1 || vw <= 0 || vh <= 0) {
    return std::unexpected(std::string(windows_input_texts::bounds_unavailable));
  }
  const domain::Point f = screen.relative_position(x, y);
  const double px = pixel_in(f.x, r.width);
  const double py = pixel_in(f.y, r.height);

  if (system.inserted_moves_need_cursor_placement()) {
    // The move below would leave the pointer behind: put it at the target first, so the move
    // still reaches the programs and the hooks, landing where the pointer already is.
    const IntPoint at{static_cast<std::int32_t>(r.x + px), static_cast<std::int32_t>(r.y + py)};
    if (SystemResult<> placed = system.set_physical_cursor_pos(at); !placed) {
      base::log::debug(windows_target, "could not place the Windows cursor before a move",
                       {base::log::field("error", placed.error().text)});
    }
  }
  std::vector<InputRecord> records;
  records.push_back(input_record::mouse(
      normalised(r.x + px, vx, vw), normalised(r.y + py, vy, vh), 0,
      input_record::mouse_move | input_record::mouse_virtual_desk | input_record::mouse_absolute));
  if (const auto* button = std::get_if<pointer_action::Button>(&action)) {
    const ButtonFlags b = button_flags(button->button);
    records.push_back(input_record::mouse(0, 0, b.mouse_data, button->pressed ? b.down : b.up));
  } else if (const auto* scroll = std::get_if<pointer_action::Scroll>(&action)) {
    if (scroll->vertical != 0) {
      records.push_back(input_record::mouse(0, 0, static_cast<std::uint32_t>(scroll->vertical),
                                            input_record::mouse_wheel));
    }
    if (scroll->horizontal != 0) {
      records.push_back(input_record::mouse(0, 0, static_cast<std::uint32_t>(scroll->horizontal),
                                            input_record::mouse_hwheel));
    }
  }
  return send(system, records, false);
}

Outcome<> insertion::release(InputSystem& system, MouseButton button) {
  const ButtonFlags b = button_flags(button);
  const InputRecord record = input_record::mouse(0, 0, b.mouse_data, b.up);
  return send(system, std::span(&record, 1), false);
}

bool insertion::cross_screen_edge(InputSystem& system, const domain::Screen& screen, double x,
                                  double y, std::int32_t step_x, std::int32_t step_y) {
  if (!screen.system) return false;
  const InputRecord record = input_record::mouse(step_x, step_y, 0, input_record::mouse_move);
  if (!send(system, std::span(&record, 1), false)) return false;
  const SystemResult<IntPoint> cursor = system.physical_cursor_pos();
  if (!cursor) return false;
  const domain::DesktopRect& r = screen.system->bounds;
  const domain::Point f = screen.relative_position(x, y);
  const double ex = r.x + pixel_in(f.x, r.width);
  const double ey = r.y + pixel_in(f.y, r.height);
  const double cx = cursor->x;
  const double cy = cursor->y;
  return r.x <= cx && cx < r.x + r.width && r.y <= cy && cy < r.y + r.height &&
         std::abs(cx - ex) <= 1 && std::abs(cy - ey) <= 1;
}

Outcome<> insertion::switch_layout(InputSystem& system) {
  const WindowHandle window = system.foreground_window();
  if (window == 0) return std::unexpected(std::string(windows_input_texts::no_foreground_window));
  constexpr std::uintptr_t forward = 2;  // INPUTLANGCHANGE_FORWARD
  constexpr std::intptr_t next = 1;      // HKL_NEXT
  if (SystemResult<> posted =
          system.post_message(window, win32_values::wm_inputlangchangerequest, forward, next);
      !posted) {
    return std::unexpected(
        fmt::format("Could not switch the keyboard layout: {}", posted.error().text));
  }
  return {};
}

bool insertion::on_default_input_desktop(InputSystem& system) {
  const SystemResult<DesktopHandle> desktop = system.thread_desktop();
  if (!desktop) return false;
  if (!desktop_receives_input(system, *desktop)) return false;
  const SystemResult<std::u16string> name = system.desktop_name(*desktop);
  return name && is_default_desktop(*name);
}

// ---- WindowsInput

std::shared_ptr<WindowsInput> WindowsInput::direct(std::shared_ptr<InputSystem> system) {
  return std::shared_ptr<WindowsInput>(new WindowsInput(std::move(system), std::nullopt));
}

std::shared_ptr<WindowsInput> WindowsInput::threaded(std::shared_ptr<InputSystem> system,
                                                     InputJobSink jobs) {
  return std::shared_ptr<WindowsInput>(new WindowsInput(std::move(system), std::move(jobs)));
}

WindowsInput::WindowsInput(std::shared_ptr<InputSystem> system, std::optional<InputJobSink> jobs)
    : system_(std::move(system)), jobs_(std::move(jobs)) {}

WindowsInput::~WindowsInput() {
  // The cursor comes back when the input goes.
  std::unique_ptr<CursorHider> hider;
  {
    std::lock_guard lock(mutex_);
    hider = std::move(state_.cursor_hider);
  }
}

template <class F>
auto WindowsInput::locked(F&& step) const {
  using R = std::invoke_result_t<F, State&>;
  using Result = std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>>;
  std::lock_guard lock(mutex_);
  if (poisoned_) return Result();
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(step)(state_);
      return Result(std::in_place);
    } else {
      return Result(std::forward<F>(step)(state_));
    }
  } catch (...) {
    // The state may be half changed: from now on readers get defaults and writers do nothing.
    poisoned_ = true;
    throw;
  }
}

template <class R, class Work, class Failed>
R WindowsInput::run(Work work, Failed failed) {
  if (!jobs_) return work();
  auto reply = std::make_shared<std::promise<R>>();
  std::future<R> answer = reply->get_future();
  // The job holds the only reference to the reply: a job dropped unanswered breaks the promise.
  const bool sent = (*jobs_)([reply = std::move(reply), work, failed](const Outcome<>& desktop) {
    reply->set_value(desktop ? work() : failed(desktop.error()));
  });
  if (!sent) return failed(std::string(texts::input_thread_stopped));
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return failed(std::string(texts::input_thread_stopped));
  }
}

std::string WindowsInput::current_screen() const {
  return locked([](State& s) { return s.current_screen; }).value_or(std::string());
}
domain::Point WindowsInput::pointer_position() const {
  return locked([](State& s) { return s.position; }).value_or(domain::Point{});
}
bool WindowsInput::has_focus() const {
  return locked([](State& s) { return s.focus; }).value_or(false);
}
void WindowsInput::enter_screen(std::string screen, double x, double y) {
  locked([&](State& s) {
    s.entered.push_back(EnteredScreen{screen, x, y});
    s.current_screen = std::move(screen);
    s.position = domain::Point{x, y};
  });
}
void WindowsInput::set_focus(bool focus) {
  locked([&](State& s) { s.focus = focus; });
}
void WindowsInput::set_pointer_position(double x, double y) {
  locked([&](State& s) { s.position = domain::Point{x, y}; });
}
std::vector<EnteredScreen> WindowsInput::entered_screens() const {
  return locked([](State& s) { return s.entered; }).value_or(std::vector<EnteredScreen>{});
}

void WindowsInput::set_cursor_visible(bool visible) {
  if (jobs_) return;  // the session helper's input thread does not hide the cursor
  std::unique_ptr<CursorHider> stopped;
  locked([&](State& s) {
    if (visible) {
      stopped = std::move(s.cursor_hider);
      return;
    }
    if (s.cursor_hider) return;
    Outcome<std::unique_ptr<CursorHider>> started = CursorHider::start(system_);
    if (!started) {
      base::log::warn(backend_target, texts::cursor_not_hidden,
                      {base::log::field("error", started.error())});
      return;
    }
    s.cursor_hider = std::move(*started);
  });
  // `stopped` joins the cursor thread here, after the state lock is let go.
}

Outcome<> WindowsInput::inject_key(std::uint16_t key, bool pressed) {
  return run<Outcome<>>(
      [system = system_, key, pressed] { return insertion::key(*system, key, pressed); },
      [](std::string text) { return Outcome<>(std::unexpected(text)); });
}

void WindowsInput::switch_layout() {
  if (!has_focus()) return;
  const bool threaded = jobs_.has_value();
  const Outcome<> switched = run<Outcome<>>(
      [system = system_, threaded]() -> Outcome<> {
        // The input thread only switches on the Default desktop that receives input.
        if (threaded && !insertion::on_default_input_desktop(*system)) return {};
        return insertion::switch_layout(*system);
      },
      [](std::string text) { return Outcome<>(std::unexpected(text)); });
  if (!switched) {
    base::log::warn(backend_target, texts::layout_switch_failed,
                    {base::log::field("error", switched.error())});
  }
}

Outcome<> WindowsInput::inject_pointer(const domain::Screen& screen, double x, double y,
                                       const PointerAction& action) {
  return run<Outcome<>>(
      [system = system_, metrics = metrics_, screen, x, y, action] {
        return insertion::pointer(*system, screen, x, y, action, metrics.get());
      },
      [](std::string text) { return Outcome<>(std::unexpected(text)); });
}

Outcome<> WindowsInput::release_button(MouseButton button) {
  return run<Outcome<>>([system = system_, button] { return insertion::release(*system, button); },
                        [](std::string text) { return Outcome<>(std::unexpected(text)); });
}

bool WindowsInput::cross_screen_edge(const domain::Screen& target, double x, double y,
                                     std::int32_t step_x, std::int32_t step_y) {
  return run<bool>(
      [system = system_, target, x, y, step_x, step_y] {
        return insertion::cross_screen_edge(*system, target, x, y, step_x, step_y);
      },
      [](const std::string&) { return false; });
}

// ---- the cursor thread

Outcome<std::unique_ptr<CursorHider>> CursorHider::start(std::shared_ptr<InputSystem> system) {
  auto report = std::make_shared<std::promise<Outcome<>>>();
  std::future<Outcome<>> reported = report->get_future();
  std::promise<void> commands;
  std::future<void> command_wait = commands.get_future();
  std::unique_ptr<CursorHider> hider(new CursorHider());
  try {
    hider->thread_ = std::thread([system, report, wait = std::move(command_wait)]() mutable {
      system->set_thread_name(u"quillmere-cursor");
      if (!system->mag_initialize()) {
        report->set_value(std::unexpected(
            fmt::format("MagInitialize failed: {}", win32_error_code(system->last_error()))));
        return;
      }
      if (!system->mag_show_system_cursor(false)) {
        const std::uint32_t code = system->last_error();
        system->mag_uninitialize();
        report->set_value(std::unexpected(fmt::format(
            "MagShowSystemCursor failed to hide the cursor: {}", win32_error_code(code))));
        return;
      }
      report->set_value({});
      report.reset();
      wait.wait();  // a command, or the command channel closing
      if (!system->mag_show_system_cursor(true)) {
        base::log::warn(windows_target, "MagShowSystemCursor failed to restore the Windows cursor",
                        {base::log::field("error", win32_error_code(system->last_error()))});
      }
      if (!system->mag_uninitialize()) {
        base::log::warn(windows_target, "MagUninitialize failed",
                        {base::log::field("error", win32_error_code(system->last_error()))});
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(
        fmt::format("could not start the Windows cursor thread: {}", e.code().message()));
  }
  report.reset();
  Outcome<> outcome;
  try {
    outcome = reported.get();
  } catch (const std::future_error&) {
    outcome = std::unexpected(std::string(
        "Windows cursor thread exited during initialization: receiving on a closed channel"));
  }
  if (!outcome) return std::unexpected(outcome.error());  // the hider joins the ended thread
  hider->commands_.emplace(std::move(commands));
  return hider;
}

CursorHider::~CursorHider() {
  commands_.reset();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quillmere::platform
