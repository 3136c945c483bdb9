#pragma once
// Input insertion on Windows: the InputBackend that inserts keys, pointer positions, buttons and
// wheel turns with SendInput, lets Windows carry the pointer over a display edge, switches the
// keyboard layout of the foreground window and hides the system cursor, over the input system
// layer. Every inserted event carries the injection tag, by which the capture recognises the
// system's own insertions and never reports them as captured input.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quillmere/platform/desktop.hpp"
#include "quillmere/platform/input_system.hpp"

namespace quillmere::platform {

namespace pointer_action = protocol::messages::pointer_action;

// Carried in the extra-information field of every record this system inserts.
inline constexpr std::uint32_t injection_tag = 0x514D494E;

// The 40-byte INPUT records (time 0, extra information the injection tag).
namespace input_record {
inline constexpr std::uint32_t key_extended = 0x0001;
inline constexpr std::uint32_t key_up = 0x0002;
inline constexpr std::uint32_t key_scan_code = 0x0008;
inline constexpr std::uint32_t mouse_move = 0x0001;
inline constexpr std::uint32_t mouse_wheel = 0x0800;
inline constexpr std::uint32_t mouse_hwheel = 0x1000;
inline constexpr std::uint32_t mouse_virtual_desk = 0x4000;
inline constexpr std::uint32_t mouse_absolute = 0x8000;

InputRecord keyboard(std::uint16_t virtual_key, std::uint16_t scan_code, std::uint32_t flags);
InputRecord mouse(std::int32_t dx, std::int32_t dy, std::uint32_t mouse_data, std::uint32_t flags);
}  // namespace input_record

// Down flags, up flags and mouse data of a button.
struct ButtonFlags {
  std::uint32_t down = 0;
  std::uint32_t up = 0;
  std::uint32_t mouse_data = 0;
};
ButtonFlags button_flags(MouseButton button);

namespace windows_input_texts {
inline constexpr std::string_view bounds_unavailable = "Windows desktop bounds are unavailable";
inline constexpr std::string_view no_foreground_window =
    "No foreground window to switch the keyboard layout of";
inline constexpr std::string_view cursor_thread_name = "quillmere-cursor";
// "SendInput inserted {}/{} keyboard events ({})", "... mouse events ({})"
std::string short_send(std::uint32_t inserted, std::uint32_t asked, bool keyboard,
                       std::uint32_t error);
}  // namespace windows_input_texts

// The insertions themselves, on the calling thread.
namespace insertion {

// The system metrics a pointer insertion places the pointer by: the virtual desktop and the
// primary display, in physical pixels.
struct DesktopMetrics {
  double virtual_x = 0;
  double virtual_y = 0;
  double virtual_width = 0;
  double virtual_height = 0;
  double primary_width = 0;
  double primary_height = 0;
};

// The metrics as last read, kept while the system's count of display changes stays the same
// (InputSystem::display_changes): under Wine each metric is a round trip to its server, six per
// insertion. A system that is told of no changes has them read for every insertion.
class KeptMetrics {
 public:
  DesktopMetrics get(InputSystem& system);

 private:
  std::mutex mutex_;
  std::optional<std::uint64_t> read_at_;
  DesktopMetrics metrics_;
};

[[nodiscard]] Outcome<> key(InputSystem& system, std::uint16_t usage, bool pressed);
// `kept` (when given) spares reading the metrics again while they are current.
[[nodiscard]] Outcome<> pointer(InputSystem& system, const domain::Screen& screen, double x,
                                double y, const PointerAction& action, KeptMetrics* kept = nullptr);
[[nodiscard]] Outcome<> release(InputSystem& system, MouseButton button);
bool cross_screen_edge(InputSystem& system, const domain::Screen& screen, double x, double y,
                       std::int32_t step_x, std::int32_t step_y);
[[nodiscard]] Outcome<> switch_layout(InputSystem& system);
// Whether the calling thread's desktop receives input and is named Default.
bool on_default_input_desktop(InputSystem& system);
}  // namespace insertion

// A desktop name as read back: UTF-16 without its trailing NULs, in UTF-8.
std::string desktop_name_text(std::u16string_view name);
// Windows desktop names compare without regard to ASCII case.
bool is_default_desktop(std::u16string_view name);

// Whether the desktop receives input (UOI_IO). A system that cannot answer that question at all
// (Wine 8 fails it with ERROR_INVALID_PARAMETER for every desktop) has one desktop that takes
// input, so there a desktop named Default counts as receiving it; that is logged once per
// process. Every other failure counts as not receiving input.
bool desktop_receives_input(InputSystem& system, DesktopHandle desktop);
inline constexpr std::uint32_t error_invalid_parameter = 87;
namespace windows_input_texts {
inline constexpr std::string_view input_flag_unreadable =
    "this system cannot tell which desktop receives input; the desktop named Default counts as "
    "the one that does";
}

// A job for the Windows input thread: it runs after the thread moved to the input desktop, with
// that move's failure text when the move failed.
using InputJob = std::function<void(const Outcome<>& desktop)>;
// Hands a job to the input thread; false when the thread has ended.
using InputJobSink = std::function<bool(InputJob job)>;

class CursorHider;

class WindowsInput final : public InputBackend {
 public:
  // Direct mode: every operation runs on the calling thread.
  static std::shared_ptr<WindowsInput> direct(std::shared_ptr<InputSystem> system);
  // Input-thread mode: the five inserting operations run as jobs on the input thread that reads
  // `jobs`; the caller waits for each job's result.
  static std::shared_ptr<WindowsInput> threaded(std::shared_ptr<InputSystem> system,
                                                InputJobSink jobs);
  ~WindowsInput() override;

  std::string current_screen() const override;
  domain::Point pointer_position() const override;
  bool has_focus() const override;
  void enter_screen(std::string screen, double x, double y) override;
  void set_focus(bool focus) override;
  void set_pointer_position(double x, double y) override;
  void set_cursor_visible(bool visible) override;
  bool cursor_hidden() const override { return false; }
  std::vector<EnteredScreen> entered_screens() const override;
  [[nodiscard]] Outcome<> inject_key(std::uint16_t key, bool pressed) override;
  std::vector<KeyInsertion> inserted_keys() const override { return {}; }
  void switch_layout() override;
  std::uint64_t layout_switch_count() const override { return 0; }
  [[nodiscard]] Outcome<> inject_pointer(const domain::Screen& screen, double x, double y,
                                         const PointerAction& action) override;
  [[nodiscard]] Outcome<> release_button(MouseButton button) override;
  bool cross_screen_edge(const domain::Screen& target, double x, double y, std::int32_t step_x,
                         std::int32_t step_y) override;
  std::vector<PointerInsertion> inserted_pointers() const override { return {}; }
  std::vector<MouseButton> released_buttons() const override { return {}; }
  void fail_pointer_insertions(std::uint32_t) override {}
  void fail_key_insertions(std::uint32_t) override {}
  std::vector<PointerInsertion> rejected_pointers() const override { return {}; }
  std::vector<KeyInsertion> rejected_keys() const override { return {}; }

 private:
  struct State {
    std::unique_ptr<CursorHider> cursor_hider;
    std::string current_screen;
    std::vector<EnteredScreen> entered;
    domain::Point position;
    bool focus = false;
  };
  WindowsInput(std::shared_ptr<InputSystem> system, std::optional<InputJobSink> jobs);
  // Runs `work` here (direct) or as a job on the input thread; a failed desktop move or a
  // stopped thread gives `failed(text)`.
  template <class R, class Work, class Failed>
  R run(Work work, Failed failed);
  // Under the state lock; nothing (and `step` not run) when a failure poisoned it.
  template <class F>
  auto locked(F&& step) const;

  std::shared_ptr<InputSystem> system_;
  std::optional<InputJobSink> jobs_;
  std::shared_ptr<insertion::KeptMetrics> metrics_ = std::make_shared<insertion::KeptMetrics>();
  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;
  mutable State state_;
};

// The running cursor thread that keeps the system cursor hidden until it is stopped.
class CursorHider {
 public:
  // Starts the thread and waits for its report: the hider, or the start's failure text.
  [[nodiscard]] static Outcome<std::unique_ptr<CursorHider>> start(
      std::shared_ptr<InputSystem> system);
  // Stops the thread (it shows the cursor again) and joins it.
  ~CursorHider();
  CursorHider(const CursorHider&) = delete;
  CursorHider& operator=(const CursorHider&) = delete;

 private:
  CursorHider() = default;
  std::optional<std::promise<void>> commands_;  // dropping it wakes the thread
  std::thread thread_;
};

}  // namespace quillmere::platform
