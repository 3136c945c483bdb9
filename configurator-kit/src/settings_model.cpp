// The Settings page's editors: the crossing-speed slider, the crash-data switch, the chord row.

#include "quillmere/configurator_kit/settings_model.hpp"

#include <algorithm>

#include "quillmere/configurator_kit/chord_keys.hpp"
#include "quillmere/configurator_kit/protected_actions.hpp"
#include "quillmere/configurator_kit/store.hpp"

namespace quillmere::configurator_kit {

// ---- CrossingSpeedEditor

CrossingSpeedEditor::CrossingSpeedEditor(NodeStore& store)
    : CrossingSpeedEditor([&store] { return store.slices().mesh_settings; },
                          [&store](double speed) {
                            return store.set_hop_settings_async(speed, std::nullopt, std::nullopt,
                                                                std::nullopt, std::nullopt);
                          }) {}

CrossingSpeedEditor::CrossingSpeedEditor(Read read, Send send)
    : read_(std::move(read)), send_(std::move(send)) {}

double CrossingSpeedEditor::value() {
  if (drag_) return *drag_;
  const std::optional<MeshSettings> current = read_();
  if (pending_) {
    if (current == pending_->seen) return pending_->value;
    pending_.reset();
  }
  return current ? current->hop_speed : 0;
}

void CrossingSpeedEditor::drag(double value) { drag_ = std::clamp(value, minimum, maximum); }

std::optional<double> CrossingSpeedEditor::begin_release() {
  if (!drag_) return std::nullopt;
  const double value = *drag_;
  drag_.reset();
  std::optional<MeshSettings> current = read_();
  if (current && current->hop_speed == value) return std::nullopt;
  pending_ = Pending{std::move(current), value};
  failure_.reset();
  return value;
}

bool CrossingSpeedEditor::finish_release(const std::optional<IpcFailure>& failure) {
  if (!failure) return true;
  pending_.reset();
  failure_ = failure;
  return false;
}

asio::awaitable<bool> CrossingSpeedEditor::release_async() {
  const std::optional<double> value = begin_release();
  if (!value) co_return true;
  auto sending = send_(*value);
  const std::optional<IpcFailure> failure = co_await std::move(sending);
  co_return finish_release(failure);
}

// ---- CrashReportingSwitch

CrashReportingSwitch::CrashReportingSwitch(NodeStore& store)
    : CrashReportingSwitch([&store] { return store.slices().node_config; },
                           [&store](bool on) { return store.set_crash_reporting_async(on); }) {}

CrashReportingSwitch::CrashReportingSwitch(Read read, Send send)
    : read_(std::move(read)), send_(std::move(send)) {}

bool CrashReportingSwitch::is_on() const {
  const std::optional<NodeConfig> current = read_();
  if (pending_ && current == seen_) return *pending_;
  return current && current->crash_reporting == CrashReportingConsent::On;
}

void CrashReportingSwitch::begin_set() {
  seen_ = read_();
  failure_.reset();
}

bool CrashReportingSwitch::finish_set(bool on, const std::optional<IpcFailure>& failure) {
  if (failure) {
    failure_ = failure;
    return false;
  }
  pending_ = on;
  changed_ = true;
  return true;
}

asio::awaitable<bool> CrashReportingSwitch::set_async(bool on) {
  begin_set();
  auto sending = send_(on);
  const std::optional<IpcFailure> failure = co_await std::move(sending);
  co_return finish_set(on, failure);
}

// ---- the keyboard row

PhysicalKey physical_key_from_status(std::uint32_t status) {
  return PhysicalKey{static_cast<std::int32_t>(status & 0xFF), (status & 0x100) != 0};
}

std::optional<PhysicalKey> physical_key_from_x11(std::uint32_t keycode) {
  if (keycode < 9) return std::nullopt;
  const std::uint32_t evdev = keycode - 8;
  // Up to F12 the evdev codes are the set-1 codes of the same keys; Num Lock is reported as an
  // extended key.
  if (evdev == 69) return PhysicalKey{0x45, true};
  if (evdev <= 88 && evdev != 84 && evdev != 85) {
    return PhysicalKey{static_cast<std::int32_t>(evdev), false};
  }
  struct Entry {
    std::uint32_t evdev;
    std::int32_t scan;
    bool extended;
  };
  static constexpr Entry others[] = {
      {89, 0x73, false},  {93, 0x70, false},  {94, 0x7B, false},  {96, 0x1C, true},
      {97, 0x1D, true},   {98, 0x35, true},   {100, 0x38, true},  {102, 0x47, true},
      {103, 0x48, true},  {104, 0x49, true},  {105, 0x4B, true},  {106, 0x4D, true},
      {107, 0x4F, true},  {108, 0x50, true},  {109, 0x51, true},  {110, 0x52, true},
      {111, 0x53, true},  {117, 0x59, false}, {121, 0x7E, false}, {124, 0x7D, false},
      {125, 0x5B, true},  {126, 0x5C, true},  {127, 0x5D, true},  {183, 0x64, false},
      {184, 0x65, false}, {185, 0x66, false}, {186, 0x67, false}, {187, 0x68, false},
      {188, 0x69, false}, {189, 0x6A, false}, {190, 0x6B, false},
  };
  for (const auto& e : others) {
    if (e.evdev == evdev) return PhysicalKey{e.scan, e.extended};
  }
  return std::nullopt;
}

std::uint32_t chord_modifiers(const std::function<bool(std::uint32_t virtual_key)>& is_down) {
  std::uint32_t bits = 0;
  if (is_down(17)) bits |= 1;
  if (is_down(16)) bits |= 2;
  if (is_down(18)) bits |= 4;
  if (is_down(91) || is_down(92)) bits |= 8;
  return bits;
}

LayoutToggleLook LayoutToggleRow::update(const Loc& loc, const std::optional<NodeConfig>& config,
                                         const std::optional<ConfiguratorStatus>& status,
                                         bool connected) {
  LayoutToggleLook look;
  std::optional<Chord> detected;
  if (status && status->layout_toggle) detected = status->layout_toggle->detected;
  look.hint = detected
                  ? loc.format(Msg::SettingsLayoutDetected, {ChordKeys::display_name(*detected)})
                  : std::string(loc[Msg::SettingsLayoutNotDetected]);

  std::optional<Chord> override_chord;
  if (config && config->layout_toggle) override_chord = config->layout_toggle->override_chord;
  if (override_chord != shown_override_ || custom_item_.empty()) {
    shown_override_ = override_chord;
    custom_item_ = override_chord ? ChordKeys::display_name(*override_chord)
                                  : std::string(loc[Msg::SettingsLayoutCustom]);
  }
  look.custom_item = custom_item_;
  look.selected = shown_override_ ? 1 : 0;
  look.enabled = config.has_value() && connected;
  look.change_shown = shown_override_.has_value() && !recording_;
  look.choice_shown = !recording_;
  look.recorder_shown = recording_;
  return look;
}

LayoutToggleRow::Choice LayoutToggleRow::on_choice(int index) const {
  if (index == 0 && shown_override_) return Choice::ClearOverride;
  if (index == 1 && !shown_override_) return Choice::StartRecording;
  return Choice::Nothing;
}

LayoutToggleRow::KeyResult LayoutToggleRow::on_key(const RecordedKey& key) {
  if (!recording_) return {};
  switch (key.virtual_key) {
    case 16:
    case 17:
    case 18:
    case 91:
    case 92:
    case 160:
    case 161:
    case 162:
    case 163:
    case 164:
    case 165:
      return {};
    case 27:
      recording_ = false;
      return {KeyStep::Cancelled, std::nullopt};
    default:
      break;
  }
  const auto chord = ChordKeys::from_scan_code(key.scan_code, key.extended, key.modifiers);
  if (!chord) return {};
  recording_ = false;
  return {KeyStep::Recorded, chord};
}

bool LayoutToggleRow::lost_focus() {
  const bool was = recording_;
  recording_ = false;
  return was;
}

// ---- the uninstall row

bool UninstallRow::refresh(bool connected) {
  if (connected || !removed_) return false;
  removed_ = false;
  return true;
}

Msg UninstallRow::hint() const {
  if (removing_) return Msg::SettingsUninstalling;
  if (removed_) return Msg::SettingsUninstalled;
  return Msg::SettingsUninstallHint;
}

std::optional<bool> UninstallRow::badge(bool elevated) const {
  if (removing_) return std::nullopt;
  return ProtectedActions::contains(ipc::RequestKind::RemoveNode) && !elevated;
}

}  // namespace quillmere::configurator_kit
