#pragma once
// The Portal page's bottom bar and its empty state: why a Portal package is missing or unused,
// and the reload of the packages (a protected action, run through the window's runner).

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "portal_controls.hpp"
#include "quillmere/configurator/main_window.hpp"
#include "quillmere/configurator_kit/portal_picker_model.hpp"

namespace quillmere::configurator {

// Reloads the Portal packages: a button and its lock mark. The window's lock unlocks first when
// the session needs it; the page then runs the reload on its own loop, where the model lives.
class ReloadButton : public QWidget {
  Q_OBJECT

 public:
  ReloadButton(configurator_kit::PortalPickerModel& model, bool accent, QWidget* parent = nullptr);
  void update_state();
  QPushButton* button() const { return button_; }
  LockMark* lock_mark() const { return lock_; }

 Q_SIGNALS:
  // The session allows the reload now: the page starts it.
  void reload_requested();

 private:
  void reload();

  configurator_kit::PortalPickerModel& model_;
  QPushButton* button_ = nullptr;
  LockMark* lock_ = nullptr;
  // Read by the runner's check off the UI thread.
  std::shared_ptr<std::atomic<bool>> reloading_ = std::make_shared<std::atomic<bool>>(false);
};

class PortalFooter : public QWidget {
  Q_OBJECT

 public:
  PortalFooter(configurator_kit::PortalPickerModel& model, QWidget* parent = nullptr);
  void update_from(const configurator_kit::PortalPicker& picker, bool locked);

  QPushButton* notices_button() const { return notices_; }
  QLabel* caution_text() const { return caution_; }
  QLabel* all_loaded() const { return all_loaded_; }
  ReloadButton* reload() const { return reload_; }
  Flyout* notices_flyout() const { return flyout_; }
  // The texts of the notices list: the explanation line, then one per notice.
  QStringList listed() const;
  int list_builds() const { return list_builds_; }

 Q_SIGNALS:
  void reload_requested();

 private:
  configurator_kit::PortalPickerModel& model_;
  QPushButton* notices_ = nullptr;
  QLabel* caution_ = nullptr;
  QLabel* chevron_ = nullptr;
  QLabel* all_loaded_ = nullptr;
  Flyout* flyout_ = nullptr;
  QWidget* list_ = nullptr;
  std::vector<std::string> last_;
  ReloadButton* reload_ = nullptr;
  int list_builds_ = 0;
};

// In place of the grid when the catalogue offers no Portal at all.
class PortalErrorState : public QWidget {
  Q_OBJECT

 public:
  PortalErrorState(configurator_kit::PortalPickerModel& model, QWidget* parent = nullptr);
  void update_from(bool locked);

  QLabel* title() const { return title_; }
  QLabel* explanation() const { return explanation_; }
  QStringList reasons() const;
  QWidget* lock_hint() const { return lock_hint_; }
  ReloadButton* reload() const { return reload_; }

 Q_SIGNALS:
  void reload_requested();

 private:
  configurator_kit::PortalPickerModel& model_;
  QLabel* title_ = nullptr;
  QLabel* explanation_ = nullptr;
  QWidget* reasons_ = nullptr;
  QWidget* lock_hint_ = nullptr;
  ReloadButton* reload_ = nullptr;
  std::vector<configurator_kit::SkippedPackage> last_;
  bool built_ = false;
};

}  // namespace quillmere::configurator
