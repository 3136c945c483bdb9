#pragma once
// The in-memory desktop: a Desktop whose every operation is answered from records in memory and
// whose every insertion, drawing, program, crossing strip and notice is recorded, so that a Node's
// behaviour can be observed and steered from outside. The console Node uses it when it runs
// without access to the desktop, and tests of everything above the Desktop run on it.
//
// The Portal, notice and capture recorders are shared by every part and capture made from the
// desktop and outlive it while those hold them; the input and clipboard records belong to one
// start each. Each record has its own named lock, held for one step only.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/platform/desktop.hpp"

namespace quillmere::platform {

// What every capture started later reports. NoBackEnd: the desktop stands in for a desktop
// back-end the Node does not have (the console Node without `use_platform_backends`), so its
// capture says it captures nothing.
enum class MockCaptureMode : std::uint8_t {
  Running = 0,
  ReceiveOnly = 1,
  NoAccessibility = 2,
  NoBackEnd = 3
};
std::string_view name(MockCaptureMode mode);

// The state of a capture made in each mode.
CaptureState mock_capture_state(MockCaptureMode mode);

namespace mock_texts {
inline constexpr std::string_view receive_only = "Receive-only. This Node cannot capture input.";
inline constexpr std::string_view no_accessibility =
    "Enable Accessibility. This Node cannot capture or insert input.";
inline constexpr std::string_view no_back_end =
    "This Node runs without a desktop back-end: it captures and inserts no input.";
}  // namespace mock_texts

class MockDesktop final : public Desktop {
 public:
  MockDesktop();

  std::string describe() const override;
  // Fresh input and clipboard records on every call; the Portal output writes into this
  // desktop's recorders. No displays. Never fails.
  [[nodiscard]] Outcome<DesktopParts> start() override;
  // Reads the capture setting now: changing it later does not change this capture.
  Capture capture() override;
  MockDesktop* as_mock() override { return this; }
  bool accepts_insertion() const override;
  base::async::WatchReceiver<bool> watch_state() const override;
  // Records the notice, then fails with the notify error when one is set.
  [[nodiscard]] Outcome<> notify_join(const JoinNotice& notice) override;
  // Fails with "this desktop does not show notifications", recording nothing, until update
  // notices are shown; then as notify_join.
  [[nodiscard]] Outcome<> notify_update(const UpdateNotice& notice) override;

  // ---- recorders (copies; reading empties nothing)
  std::vector<std::vector<PortalLayer>> drawings() const;
  std::vector<PortalProgram> programs() const;
  std::vector<PortalFailure> failures() const;
  std::vector<std::vector<CrossingStrip>> crossings() const;
  std::vector<JoinNotice> notifications() const;
  std::optional<std::vector<UpdateNotice>> update_notifications() const;
  std::optional<std::string> notify_error() const;
  MockCaptureMode capture_mode() const;
  bool suppressed() const;
  OwnDisplaysMode own_displays() const;
  bool plans_refused() const;

  // ---- steering
  // A failure for the Portal output to report at its next take_failures.
  void add_failure(PortalFailure failure);
  // Update notices are recorded from now on (the list starts empty).
  void show_update_notifications();
  void set_notify_error(std::optional<std::string> error);
  void set_capture_mode(MockCaptureMode mode);
  void set_plans_refused(bool refused);
  // The writer of the desktop state ("accepts insertion"), initially true.
  DesktopStateCell& insertion() { return insertion_; }

  struct Recorders;

 private:
  std::shared_ptr<Recorders> recorders_;
  std::atomic<MockCaptureMode> capture_{MockCaptureMode::Running};
  DesktopStateCell insertion_{true};
};

}  // namespace quillmere::platform
