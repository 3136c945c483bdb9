#pragma once
// The Settings page (under the shell's page heading "Settings"): five sections of twelve rows.
// Every value comes from the Node model and every change is one request through it; the page shows
// the service's value again as soon as it is reported. The decisions are the kit's
// (settings_model.hpp); the widgets only show them.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QWidget>
#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "quillmere/base/async/task.hpp"
#include "quillmere/configurator_kit/node_removal.hpp"
#include "quillmere/configurator_kit/settings_model.hpp"
#include "quillmere/configurator_kit/store.hpp"
#include "setting_row.hpp"

namespace quillmere::configurator {

class SettingsView : public QWidget {
  Q_OBJECT

 public:
  // The rows in their order on the page.
  enum Row {
    Speed = 0,
    SystemTransitions,
    CornerDrift,
    CornerTilt,
    PhysicalPortalSize,
    ShareClipboard,
    ShareConcealed,
    Keyboard,
    Discovery,
    CrashReporting,
    ListenAddress,
    Uninstall,
    row_count
  };

  // `pool` runs the page's requests; the store and the registration outlive the page.
  SettingsView(kit::NodeStore& store, asio::any_io_executor pool,
               kit::INodeRegistration& registration, QWidget* parent = nullptr);
  ~SettingsView() override;

  // Refreshes every control from the Node model; UI thread only.
  void update_from_store();

  // For tests and the screenshots.
  SettingRow* row(Row r) const { return rows_[r]; }
  QCheckBox* toggle(Row r) const { return switches_[r]; }
  QSlider* slider() const { return slider_; }
  QComboBox* layout_choice() const { return choice_; }
  QPushButton* change_button() const { return change_; }
  QPushButton* recorder() const { return recorder_; }
  QLineEdit* address() const { return address_; }
  QPushButton* apply_button() const { return apply_; }
  QPushButton* uninstall_button() const { return uninstall_; }
  QProgressBar* uninstall_progress() const { return ring_; }
  const std::array<SettingsSection*, 5>& sections() const { return sections_; }
  // The dialog last opened by the uninstall (the confirmation, then the result), while open.
  QWidget* last_dialog() const;
  bool recording() const { return keyboard_.recording(); }
  bool removing() const { return uninstall_row_.removing(); }

 Q_SIGNALS:
  // This PC was removed (its dialog closed after the removal succeeded).
  void removed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  using Change = std::function<asio::awaitable<std::optional<kit::IpcFailure>>()>;

  void build();
  // The steps of build, in the order the widgets are made: the rows, then each row's control,
  // then the sections that hold the rows.
  void build_rows(QWidget* content);
  void build_speed(QWidget* content);
  void build_keyboard(QWidget* content);
  void build_listen_address(QWidget* content);
  void build_uninstall(QWidget* content);
  void build_sections(QWidget* content);
  void wire();
  QCheckBox* make_switch(Row r);
  void show_switch(QCheckBox* s, std::optional<bool> value, bool enabled);
  void set_locked(Row r, std::string_view request_type);
  // Clears the row's failure, sends, then shows the failure's text and refreshes.
  void change(Row r, Change change);
  // The same as a protected action: the runner unlocks first when needed.
  void change_protected(Row r, std::string request_type, std::function<bool()> may_run,
                        Change change);
  void change_protected_toggle(Row r, std::string request_type, std::function<bool()> may_run,
                               std::function<Change(bool)> change);
  void change_crash_reporting(bool on);
  void release_speed();
  void refresh_apply();
  void apply_address();
  void uninstall();
  asio::awaitable<std::optional<kit::IpcFailure>> remove_node_async(QPointer<QWidget> root);
  void update_layout_toggle(const kit::NodeSlices& slices, bool connected);
  void on_layout_choice(int index);
  void start_recording();
  bool on_record_key(QKeyEvent* event);
  void show_result(QWidget* root, const std::optional<kit::RemovalError>& error);
  // Runs the work on the pool and `done` with its failure on the UI thread, while the page lives.
  void run(Change work, std::function<void(std::optional<kit::IpcFailure>)> done);
  void post(std::function<void()> action);
  QString failure_text(const std::optional<kit::IpcFailure>& failure) const;

  kit::NodeStore& store_;
  asio::any_io_executor pool_;
  kit::INodeRegistration& registration_;
  kit::CrossingSpeedEditor speed_;
  kit::CrashReportingSwitch crash_;
  kit::LayoutToggleRow keyboard_;
  kit::UninstallRow uninstall_row_;
  // The uninstall's state as the runner's check reads it on the pool.
  std::atomic<bool> uninstall_busy_{false};
  bool updating_ = false;
  std::optional<QString> shown_bind_;
  bool bind_shown_ = false;
  std::vector<base::async::Task> tasks_;

  std::array<SettingRow*, row_count> rows_{};
  std::array<SettingsSection*, 5> sections_{};
  std::array<QCheckBox*, row_count> switches_{};
  QWidget* speed_panel_ = nullptr;
  QSlider* slider_ = nullptr;
  QWidget* keyboard_panel_ = nullptr;
  QComboBox* choice_ = nullptr;
  QPushButton* change_ = nullptr;
  QPushButton* recorder_ = nullptr;
  QWidget* address_panel_ = nullptr;
  QLineEdit* address_ = nullptr;
  QPushButton* apply_ = nullptr;
  QWidget* uninstall_panel_ = nullptr;
  QProgressBar* ring_ = nullptr;
  QPushButton* uninstall_ = nullptr;
  QPointer<QWidget> dialog_;
};

}  // namespace quillmere::configurator
