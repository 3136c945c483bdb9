// The Settings page's widgets: twelve rows over the Node model, each change one request.

#include "settings_view.hpp"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFocusEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "page_actions.hpp"
#include "quillmere/base/async/watch.hpp"
#include "quillmere/configurator_kit/protected_actions.hpp"
#include "quillmere/ipc/request_table.hpp"

namespace quillmere::configurator {

namespace {

const kit::Loc& loc() { return kit::Loc::current(); }
QString msg_text(kit::Msg id) { return QString::fromUtf8(loc()[id]); }
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

using Row = SettingsView::Row;

struct RowTexts {
  kit::Msg title;
  std::optional<kit::Msg> hint;
};
// Row 8 has no fixed hint: the keyboard row sets it.
constexpr std::array<RowTexts, SettingsView::row_count> row_texts = {{
    {kit::Msg::SettingsSpeed, kit::Msg::SettingsSpeedHint},
    {kit::Msg::SettingsTransitions, kit::Msg::SettingsTransitionsHint},
    {kit::Msg::SettingsCornerDrift, kit::Msg::SettingsCornerDriftHint},
    {kit::Msg::SettingsCornerTilt, kit::Msg::SettingsCornerTiltHint},
    {kit::Msg::SettingsPhysicalPortalSize, kit::Msg::SettingsPhysicalPortalSizeHint},
    {kit::Msg::SettingsClipboardShare, kit::Msg::SettingsClipboardShareHint},
    {kit::Msg::SettingsClipboardConcealed, kit::Msg::SettingsClipboardConcealedHint},
    {kit::Msg::SettingsLayoutToggle, std::nullopt},
    {kit::Msg::SettingsDiscovery, kit::Msg::SettingsDiscoveryHint},
    {kit::Msg::SettingsCrashReportingTitle, kit::Msg::SettingsCrashReportingHint},
    {kit::Msg::SettingsListenTitle, kit::Msg::SettingsListenHint},
    {kit::Msg::SettingsUninstallTitle, kit::Msg::SettingsUninstallHint},
}};

QHBoxLayout* panel_layout(QWidget* panel, int spacing) {
  auto* layout = new QHBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

QLabel* speed_end(kit::Msg id, QWidget* parent) {
  auto* label = new QLabel(msg_text(id), parent);
  QFont f = label->font();
  f.setPixelSize(12);
  label->setFont(f);
  label->setAlignment(Qt::AlignVCenter);
  auto* effect = new QGraphicsOpacityEffect(label);
  effect->setOpacity(0.7);
  label->setGraphicsEffect(effect);
  return label;
}

// The virtual key of a Qt key, for the keys the recorder treats on their own.
std::uint32_t virtual_key(const QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Shift:
      return 16;
    case Qt::Key_Control:
      return 17;
    case Qt::Key_Alt:
      return 18;
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
      return 91;
    case Qt::Key_Super_R:
      return 92;
    case Qt::Key_Escape:
      return 27;
    default:
      return 0;
  }
}

}  // namespace

SettingsView::SettingsView(kit::NodeStore& store, asio::any_io_executor pool,
                           kit::INodeRegistration& registration, QWidget* parent)
    : QWidget(parent),
      store_(store),
      pool_(std::move(pool)),
      registration_(registration),
      speed_(store),
      crash_(store) {
  setObjectName("settingsPage");
  build();
  wire();
  update_from_store();
}

SettingsView::~SettingsView() = default;

QCheckBox* SettingsView::make_switch(Row r) {
  auto* s = new QCheckBox(this);
  s->setText(QString());
  s->setMinimumWidth(0);
  s->setAccessibleName(msg_text(row_texts[r].title));
  switches_[r] = s;
  return s;
}

void SettingsView::build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll);
  auto* content = new QWidget(scroll);
  scroll->setWidget(content);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 8, 16, 24);
  column->setSpacing(20);

  build_rows(content);
  build_speed(content);
  for (Row r : {SystemTransitions, CornerDrift, CornerTilt, PhysicalPortalSize, ShareClipboard,
                ShareConcealed, Discovery, CrashReporting}) {
    rows_[r]->set_control(make_switch(r));
  }
  build_keyboard(content);
  build_listen_address(content);
  build_uninstall(content);
  build_sections(content);
  for (auto* section : sections_) column->addWidget(section);
  column->addStretch(1);
}

void SettingsView::build_rows(QWidget* content) {
  for (int i = 0; i < row_count; ++i) {
    auto* row = new SettingRow(content);
    row->setObjectName(QString("settingRow%1").arg(i + 1));
    row->set_title(msg_text(row_texts[i].title));
    if (row_texts[i].hint) row->set_hint(msg_text(*row_texts[i].hint));
    rows_[i] = row;
  }
}

void SettingsView::build_speed(QWidget* content) {
  speed_panel_ = new QWidget(content);
  auto* speed_layout = panel_layout(speed_panel_, 8);
  slider_ = new QSlider(Qt::Horizontal, speed_panel_);
  slider_->setRange(static_cast<int>(kit::CrossingSpeedEditor::minimum),
                    static_cast<int>(kit::CrossingSpeedEditor::maximum));
  slider_->setSingleStep(10);
  slider_->setPageStep(100);
  slider_->setFixedWidth(180);
  slider_->setAccessibleName(msg_text(kit::Msg::SettingsSpeed));
  speed_layout->addWidget(speed_end(kit::Msg::SettingsSpeedSlow, speed_panel_));
  speed_layout->addWidget(slider_);
  speed_layout->addWidget(speed_end(kit::Msg::SettingsSpeedFast, speed_panel_));
  rows_[Speed]->set_control(speed_panel_);
}

void SettingsView::build_keyboard(QWidget* content) {
  keyboard_panel_ = new QWidget(content);
  auto* keyboard_layout = panel_layout(keyboard_panel_, 8);
  choice_ = new QComboBox(keyboard_panel_);
  choice_->setMinimumWidth(170);
  choice_->addItem(msg_text(kit::Msg::SettingsLayoutUseDetected));
  choice_->addItem(msg_text(kit::Msg::SettingsLayoutCustom));
  choice_->setAccessibleName(msg_text(kit::Msg::SettingsLayoutToggle));
  change_ = new QPushButton(msg_text(kit::Msg::SettingsLayoutChange), keyboard_panel_);
  change_->setVisible(false);
  recorder_ = new QPushButton(keyboard_panel_);
  recorder_->setObjectName("recorder");
  recorder_->setMinimumWidth(220);
  recorder_->setVisible(false);
  keyboard_layout->addWidget(choice_);
  keyboard_layout->addWidget(change_);
  keyboard_layout->addWidget(recorder_);
  rows_[Keyboard]->set_control(keyboard_panel_);
}

void SettingsView::build_listen_address(QWidget* content) {
  address_panel_ = new QWidget(content);
  auto* address_layout = panel_layout(address_panel_, 8);
  address_ = new QLineEdit(address_panel_);
  address_->setFixedWidth(170);
  address_->setPlaceholderText("0.0.0.0:9240");
  address_->setAccessibleName(msg_text(kit::Msg::SettingsListenTitle));
  apply_ = new QPushButton(msg_text(kit::Msg::SettingsListenApply), address_panel_);
  address_layout->addWidget(address_);
  address_layout->addWidget(apply_);
  rows_[ListenAddress]->set_control(address_panel_);
}

void SettingsView::build_uninstall(QWidget* content) {
  uninstall_panel_ = new QWidget(content);
  auto* uninstall_layout = panel_layout(uninstall_panel_, 10);
  // A busy indicator in place of the ring: a range of 0..0 keeps it moving.
  ring_ = new QProgressBar(uninstall_panel_);
  ring_->setFixedSize(16, 16);
  ring_->setTextVisible(false);
  ring_->setRange(0, 1);
  ring_->setVisible(false);
  uninstall_ = new QPushButton(msg_text(kit::Msg::SettingsUninstallButton), uninstall_panel_);
  uninstall_layout->addWidget(ring_);
  uninstall_layout->addWidget(uninstall_);
  rows_[Uninstall]->set_control(uninstall_panel_);
}

void SettingsView::build_sections(QWidget* content) {
  const QString group = msg_text(kit::Msg::SettingsScopeGroup);
  const QString this_pc = msg_text(kit::Msg::SettingsScopeThisPc);
  sections_ = {
      new SettingsSection(msg_text(kit::Msg::SettingsMovingTitle), group,
                          {rows_[Speed], rows_[SystemTransitions], rows_[CornerDrift]}, content),
      new SettingsSection(msg_text(kit::Msg::SettingsExperimentalTitle), group,
                          {rows_[CornerTilt], rows_[PhysicalPortalSize]}, content),
      new SettingsSection(msg_text(kit::Msg::SettingsClipboardTitle), group,
                          {rows_[ShareClipboard], rows_[ShareConcealed]}, content),
      new SettingsSection(msg_text(kit::Msg::SettingsKeyboardTitle), this_pc, {rows_[Keyboard]},
                          content),
      new SettingsSection(
          msg_text(kit::Msg::SettingsAdvancedTitle), this_pc,
          {rows_[Discovery], rows_[CrashReporting], rows_[ListenAddress], rows_[Uninstall]},
          content),
  };
}

void SettingsView::wire() {
  // A drag by the pointer moves the handle pixel by pixel: each action snaps to the slider's step
  // before the value changes, as the keys' steps do.
  connect(slider_, &QSlider::actionTriggered, this, [this](int) {
    const int step = std::max(1, slider_->singleStep());
    const int position = slider_->sliderPosition();
    const int snapped =
        std::clamp((position + step / 2) / step * step, slider_->minimum(), slider_->maximum());
    if (snapped != position) slider_->setSliderPosition(snapped);
  });
  connect(slider_, &QSlider::valueChanged, this, [this](int value) {
    if (!updating_) speed_.drag(value);
  });
  connect(slider_, &QSlider::sliderReleased, this, [this] { release_speed(); });
  slider_->installEventFilter(this);

  auto hop_switch = [this](Row r, auto make) {
    connect(switches_[r], &QCheckBox::toggled, this, [this, r, make](bool on) {
      if (updating_) return;
      change(r, [this, make, on] { return make(store_, on); });
    });
  };
  hop_switch(SystemTransitions, [](kit::NodeStore& s, bool on) {
    return s.set_hop_settings_async(std::nullopt, on, std::nullopt, std::nullopt, std::nullopt);
  });
  hop_switch(CornerDrift, [](kit::NodeStore& s, bool on) {
    return s.set_hop_settings_async(std::nullopt, std::nullopt, on, std::nullopt, std::nullopt);
  });
  hop_switch(CornerTilt, [](kit::NodeStore& s, bool on) {
    return s.set_hop_settings_async(std::nullopt, std::nullopt, std::nullopt, on, std::nullopt);
  });
  hop_switch(PhysicalPortalSize, [](kit::NodeStore& s, bool on) {
    return s.set_hop_settings_async(std::nullopt, std::nullopt, std::nullopt, std::nullopt, on);
  });

  kit::NodeStore& store = store_;
  connect(switches_[ShareClipboard], &QCheckBox::toggled, this, [this, &store](bool) {
    change_protected_toggle(
        ShareClipboard, ipc::request_types::SetClipboardSharing,
        [&store] { return store.slices().mesh_settings.has_value(); },
        [&store](bool on) -> Change {
          return [&store, on] { return store.set_clipboard_sharing_async(on, std::nullopt); };
        });
  });
  connect(switches_[ShareConcealed], &QCheckBox::toggled, this, [this, &store](bool) {
    change_protected_toggle(
        ShareConcealed, ipc::request_types::SetClipboardSharing,
        [&store] {
          const auto settings = store.slices().mesh_settings;
          return settings && settings->clipboard && settings->clipboard->relay;
        },
        [&store](bool on) -> Change {
          return [&store, on] { return store.set_clipboard_sharing_async(std::nullopt, on); };
        });
  });
  connect(switches_[Discovery], &QCheckBox::toggled, this, [this, &store](bool) {
    change_protected_toggle(
        Discovery, ipc::request_types::SetLanDiscovery,
        [&store] { return store.slices().node_config.has_value(); },
        [&store](bool on) -> Change {
          return [&store, on] { return store.set_lan_discovery_async(on); };
        });
  });
  connect(switches_[CrashReporting], &QCheckBox::toggled, this, [this](bool on) {
    if (!updating_) change_crash_reporting(on);
  });

  connect(choice_, &QComboBox::currentIndexChanged, this,
          [this](int index) { on_layout_choice(index); });
  connect(change_, &QPushButton::clicked, this, [this] { start_recording(); });
  recorder_->installEventFilter(this);

  connect(address_, &QLineEdit::textChanged, this, [this] { refresh_apply(); });
  connect(address_, &QLineEdit::returnPressed, this, [this] { apply_address(); });
  connect(apply_, &QPushButton::clicked, this, [this] { apply_address(); });
  connect(uninstall_, &QPushButton::clicked, this, [this] { uninstall(); });
}

bool SettingsView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == slider_) {
    // Release of a drag by the keyboard or the pointer; the editor ignores all but the first.
    if (event->type() == QEvent::KeyRelease || event->type() == QEvent::MouseButtonRelease ||
        event->type() == QEvent::UngrabMouse) {
      release_speed();
    }
    return false;
  }
  if (watched == recorder_) {
    if (event->type() == QEvent::KeyPress) return on_record_key(static_cast<QKeyEvent*>(event));
    // Shortcuts and Tab must not act while recording: the recorder takes every key.
    if (event->type() == QEvent::ShortcutOverride && keyboard_.recording()) {
      event->accept();
      return true;
    }
    if (event->type() == QEvent::FocusOut && keyboard_.lost_focus()) update_from_store();
  }
  return QWidget::eventFilter(watched, event);
}

void SettingsView::show_switch(QCheckBox* s, std::optional<bool> value, bool enabled) {
  s->setChecked(value.value_or(false));
  s->setEnabled(enabled && value.has_value());
}

void SettingsView::set_locked(Row r, std::string_view request_type) {
  rows_[r]->set_locked(store_.requires_unlock(request_type));
}

void SettingsView::update_from_store() {
  const kit::NodeSlices slices = store_.slices();
  const bool connected = store_.link() == kit::NodeLink::Connected;
  const bool elevated = store_.is_elevated();
  const auto& settings = slices.mesh_settings;
  const auto& config = slices.node_config;
  updating_ = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{updating_};

  slider_->setValue(static_cast<int>(std::lround(speed_.value())));
  slider_->setEnabled(connected && settings.has_value());

  auto hop = [&settings](bool kit::MeshSettings::*field) -> std::optional<bool> {
    if (!settings) return std::nullopt;
    return (*settings).*field;
  };
  show_switch(switches_[SystemTransitions], hop(&kit::MeshSettings::system_transitions), connected);
  show_switch(switches_[CornerDrift], hop(&kit::MeshSettings::corner_drift), connected);
  show_switch(switches_[CornerTilt], hop(&kit::MeshSettings::corner_tilt), connected);
  show_switch(switches_[PhysicalPortalSize], hop(&kit::MeshSettings::physical_portal_size),
              connected);
  std::optional<kit::ClipboardPolicy> clipboard;
  if (settings) clipboard = settings->clipboard.value_or(kit::ClipboardPolicy{});
  show_switch(switches_[ShareClipboard],
              clipboard ? std::optional<bool>(clipboard->relay) : std::nullopt, connected);
  show_switch(switches_[ShareConcealed],
              clipboard ? std::optional<bool>(clipboard->relay_concealed) : std::nullopt,
              connected && clipboard && clipboard->relay);

  show_switch(switches_[Discovery],
              config ? std::optional<bool>(config->mdns_enabled) : std::nullopt, connected);

  switches_[CrashReporting]->setChecked(crash_.is_on());
  switches_[CrashReporting]->setEnabled(connected && config.has_value());
  rows_[CrashReporting]->set_note(
      crash_.changed() ? std::optional(msg_text(kit::Msg::SettingsCrashReportingRestart))
                       : std::nullopt);

  update_layout_toggle(slices, connected);

  std::optional<QString> bind;
  if (config && config->bind) bind = qs(*config->bind);
  if (!bind_shown_ || bind != shown_bind_) {
    bind_shown_ = true;
    shown_bind_ = bind;
    address_->setText(bind.value_or(QString()));
  }
  address_->setEnabled(connected && config.has_value() && elevated);

  if (slices.status && slices.status->listen_address) {
    rows_[ListenAddress]->set_hint(
        qs(loc().format(kit::Msg::SettingsListenCurrent, {*slices.status->listen_address})));
  } else {
    rows_[ListenAddress]->set_hint(msg_text(kit::Msg::SettingsListenHint));
  }
  updating_ = false;

  set_locked(ShareClipboard, ipc::request_types::SetClipboardSharing);
  set_locked(ShareConcealed, ipc::request_types::SetClipboardSharing);
  set_locked(Discovery, ipc::request_types::SetLanDiscovery);
  set_locked(ListenAddress, ipc::request_types::SetListenAddress);
  rows_[Uninstall]->set_locked(uninstall_row_.badge(elevated));

  refresh_apply();

  uninstall_row_.refresh(connected);
  uninstall_busy_ = uninstall_row_.removing() || uninstall_row_.removed();
  rows_[Uninstall]->set_hint(msg_text(uninstall_row_.hint()));
  uninstall_->setEnabled(uninstall_row_.button_enabled(connected));
  ring_->setVisible(uninstall_row_.removing());
  ring_->setRange(0, uninstall_row_.removing() ? 0 : 1);
  uninstall_->setVisible(!uninstall_row_.removing());
}

QString SettingsView::failure_text(const std::optional<kit::IpcFailure>& failure) const {
  if (!failure) return {};
  return qs(loc().for_failure(*failure));
}

void SettingsView::post(std::function<void()> action) { post_ui(this, std::move(action)); }

void SettingsView::run(Change work, std::function<void(std::optional<kit::IpcFailure>)> done) {
  std::erase_if(tasks_, [](const base::async::Task& t) { return t.finished(); });
  tasks_.push_back(configurator::run_on_pool(pool_, "quillmere::configurator::settings", this,
                                             std::move(work), std::move(done)));
}

void SettingsView::change(Row r, Change work) {
  rows_[r]->set_failure(std::nullopt);
  run(std::move(work), [this, r](std::optional<kit::IpcFailure> failure) {
    rows_[r]->set_failure(failure_text(failure));
    update_from_store();
  });
}

void SettingsView::change_protected(Row r, std::string request_type, std::function<bool()> may_run,
                                    Change work) {
  QPointer<SettingsView> self(this);
  // The row shows the change's own failure; the runner's answer is then only the unlock's, which
  // the window shows at its lock.
  kit::SessionElevation::Action action =
      [self, r, work = std::move(work)]() -> asio::awaitable<std::optional<kit::IpcFailure>> {
    post_ui(self, [self, r] { self->rows_[r]->set_failure(std::nullopt); });
    auto working = work();
    auto failure = co_await std::move(working);
    post_ui(self, [self, r, failure] {
      self->rows_[r]->set_failure(self->failure_text(failure));
      self->update_from_store();
    });
    co_return std::nullopt;
  };
  if (auto* lock = SessionLock::of(this)) {
    lock->run_protected(std::move(may_run), std::move(request_type), std::move(action),
                        std::nullopt, [self](std::optional<kit::IpcFailure>) {
                          if (self) self->update_from_store();
                        });
  }
}

void SettingsView::change_protected_toggle(Row r, std::string request_type,
                                           std::function<bool()> may_run,
                                           std::function<Change(bool)> make) {
  if (updating_) return;
  const bool desired = switches_[r]->isChecked();
  // Locked: the switch goes back to the service's value while the unlock is asked for.
  if (!(store_.is_elevated() && store_.can_toggle_elevation())) update_from_store();
  change_protected(r, std::move(request_type), std::move(may_run), make(desired));
}

void SettingsView::change_crash_reporting(bool on) {
  crash_.begin_set();
  run([this, on] { return store_.set_crash_reporting_async(on); },
      [this, on](std::optional<kit::IpcFailure> failure) {
        crash_.finish_set(on, failure);
        rows_[CrashReporting]->set_failure(failure_text(crash_.failure()));
        update_from_store();
      });
}

void SettingsView::release_speed() {
  const std::optional<double> value = speed_.begin_release();
  if (!value) return;
  const double speed = *value;
  run(
      [this, speed] {
        return store_.set_hop_settings_async(speed, std::nullopt, std::nullopt, std::nullopt,
                                             std::nullopt);
      },
      [this](std::optional<kit::IpcFailure> failure) {
        speed_.finish_release(failure);
        rows_[Speed]->set_failure(failure_text(speed_.failure()));
        update_from_store();
      });
}

void SettingsView::refresh_apply() {
  const kit::NodeSlices slices = store_.slices();
  kit::Text current;
  if (slices.node_config) current = slices.node_config->bind;
  const bool locked = store_.requires_unlock(ipc::request_types::SetListenAddress);
  const std::string typed = address_->text().toStdString();
  apply_->setEnabled(kit::ListenAddress::can_apply(store_.link(), current, locked, typed));
}

void SettingsView::apply_address() {
  refresh_apply();
  if (!apply_->isEnabled()) return;
  const std::string typed = address_->text().toStdString();
  kit::NodeStore& store = store_;
  change_protected(
      ListenAddress, ipc::request_types::SetListenAddress,
      [&store] { return store.slices().node_config.has_value(); },
      [&store, typed] { return store.set_listen_address_async(typed); });
}

// ---- the keyboard row

void SettingsView::update_layout_toggle(const kit::NodeSlices& slices, bool connected) {
  const kit::LayoutToggleLook look =
      keyboard_.update(loc(), slices.node_config, slices.status, connected);
  rows_[Keyboard]->set_hint(qs(look.hint));
  const QString custom = qs(look.custom_item);
  if (choice_->itemText(1) != custom) choice_->setItemText(1, custom);
  if (choice_->currentIndex() != look.selected) choice_->setCurrentIndex(look.selected);
  choice_->setEnabled(look.enabled);
  change_->setEnabled(look.enabled);
  change_->setVisible(look.change_shown);
  choice_->setVisible(look.choice_shown);
  recorder_->setVisible(look.recorder_shown);
}

void SettingsView::on_layout_choice(int index) {
  if (updating_) return;
  switch (keyboard_.on_choice(index)) {
    case kit::LayoutToggleRow::Choice::ClearOverride:
      change(Keyboard, [this] { return store_.set_layout_toggle_override_async(std::nullopt); });
      break;
    case kit::LayoutToggleRow::Choice::StartRecording:
      start_recording();
      break;
    case kit::LayoutToggleRow::Choice::Nothing:
      break;
  }
}

void SettingsView::start_recording() {
  keyboard_.start_recording();
  rows_[Keyboard]->set_failure(std::nullopt);
  recorder_->setText(msg_text(kit::Msg::SettingsLayoutRecording));
  update_from_store();
  recorder_->setFocus(Qt::OtherFocusReason);
}

bool SettingsView::on_record_key(QKeyEvent* event) {
  event->accept();
  const Qt::KeyboardModifiers held = event->modifiers();
  kit::RecordedKey key;
  key.virtual_key = virtual_key(event);
  key.modifiers = kit::chord_modifiers([held](std::uint32_t vk) {
    switch (vk) {
      case 17:
        return held.testFlag(Qt::ControlModifier);
      case 16:
        return held.testFlag(Qt::ShiftModifier);
      case 18:
        return held.testFlag(Qt::AltModifier);
      case 91:
        return held.testFlag(Qt::MetaModifier);
      default:
        return false;
    }
  });
  // The physical key: the system's key status on Windows, an X11 key code elsewhere.
  const std::uint32_t native = event->nativeScanCode();
  std::optional<kit::PhysicalKey> physical;
  if (QGuiApplication::platformName() == "windows") {
    physical = kit::physical_key_from_status(native);
  } else {
    physical = kit::physical_key_from_x11(native);
  }
  if (physical) {
    key.scan_code = physical->scan_code;
    key.extended = physical->extended;
  }
  const auto result = keyboard_.on_key(key);
  switch (result.step) {
    case kit::LayoutToggleRow::KeyStep::Ignored:
      break;
    case kit::LayoutToggleRow::KeyStep::Cancelled:
      update_from_store();
      break;
    case kit::LayoutToggleRow::KeyStep::Recorded: {
      const kit::Chord chord = *result.chord;
      // The recorder stays up until the request has completed and the page refreshes.
      change(Keyboard, [this, chord] { return store_.set_layout_toggle_override_async(chord); });
      break;
    }
  }
  return true;
}

// ---- uninstalling

QWidget* SettingsView::last_dialog() const { return dialog_.data(); }

void SettingsView::uninstall() {
  QPointer<QWidget> root = window();
  if (!root || !isVisible()) return;
  QPointer<SettingsView> self(this);
  std::atomic<bool>& busy = uninstall_busy_;
  auto may_run = [self, &busy] { return !busy.load(); };
  kit::SessionElevation::Confirmation confirm = [self, root]() -> asio::awaitable<bool> {
    base::async::Watch<std::optional<bool>> answer(std::nullopt);
    run_on_ui([self, root, answer]() mutable {
      if (!self || !root) {
        answer.set(false);
        return;
      }
      Dialogs::confirm_async(root, msg_text(kit::Msg::SettingsUninstallConfirmTitle),
                             msg_text(kit::Msg::SettingsUninstallConfirmMessage),
                             msg_text(kit::Msg::SettingsUninstallConfirmButton),
                             [answer](bool yes) mutable { answer.set(yes); });
      const auto dialogs = root->window()->findChildren<QDialog*>();
      if (!dialogs.isEmpty()) self->dialog_ = dialogs.last();
    });
    auto receiver = answer.subscribe();
    for (;;) {
      const std::optional<bool> now = receiver.peek();
      if (now) co_return *now;
      auto changed = co_await receiver.changed();
      if (!changed) co_return false;
    }
  };
  kit::SessionElevation::Action action = [self, root] { return self->remove_node_async(root); };
  if (auto* lock = SessionLock::of(this)) {
    lock->run_protected(std::move(may_run), ipc::request_types::RemoveNode, std::move(action),
                        std::move(confirm), [self](std::optional<kit::IpcFailure>) {
                          if (self) self->update_from_store();
                        });
  }
}

asio::awaitable<std::optional<kit::IpcFailure>> SettingsView::remove_node_async(
    QPointer<QWidget> root) {
  QPointer<SettingsView> self(this);
  uninstall_busy_ = true;
  post_ui(self, [self] {
    self->uninstall_row_.begin();
    self->rows_[Uninstall]->set_failure(std::nullopt);
    self->update_from_store();
  });
  kit::NodeStore& store = store_;
  auto removing =
      kit::NodeRemoval::run_async([&store] { return store.remove_node_async(); }, registration_);
  std::optional<kit::RemovalError> error = co_await std::move(removing);
  post_ui(self, [self, root, error] {
    self->uninstall_row_.finish(!error);
    self->update_from_store();
    self->show_result(root, error);
  });
  co_return std::nullopt;
}

void SettingsView::show_result(QWidget* root, const std::optional<kit::RemovalError>& error) {
  auto* dialog = new QDialog(root ? root->window() : window());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setObjectName("uninstallResult");
  auto* layout = new QVBoxLayout(dialog);
  Dialogs::set_title(dialog, layout, msg_text(kit::Msg::SettingsUninstallTitle));
  auto* label = new QLabel(
      error ? qs(kit::NodeRemoval::text(loc(), *error)) : msg_text(kit::Msg::SettingsUninstalled),
      dialog);
  label->setObjectName("message");
  label->setWordWrap(true);
  label->setMaximumWidth(420);
  layout->addWidget(label);
  auto* buttons = new QDialogButtonBox(dialog);
  auto* close = buttons->addButton(msg_text(kit::Msg::ActionClose), QDialogButtonBox::RejectRole);
  close->setDefault(true);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  const bool succeeded = !error;
  QPointer<SettingsView> self(this);
  connect(dialog, &QDialog::finished, this, [self, succeeded] {
    if (self && succeeded) Q_EMIT self->removed();
  });
  dialog_ = dialog;
  dialog->open();
  close->setFocus();
}

}  // namespace quillmere::configurator
