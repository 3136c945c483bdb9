#pragma once
// One setting as the Configurator shows it: a title, an optional hint, the setting's own control,
// an optional note, an optional failure line, an optional lock badge and an optional divider line
// above it; and a section that stacks rows under a title and a scope line.

#include <QFrame>
#include <QLabel>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>
#include <initializer_list>
#include <optional>

#include "quillmere/configurator/main_window.hpp"

namespace quillmere::configurator {

class SettingRow : public QFrame {
 public:
  explicit SettingRow(QWidget* parent = nullptr);

  void set_title(const QString& title);
  // An empty or absent text hides its line; a text shows it again.
  void set_hint(const std::optional<QString>& hint);
  void set_control(QWidget* control);
  void set_note(const std::optional<QString>& note);
  void set_failure(const std::optional<QString>& failure);
  // Absent hides the badge, true shows it locked, false unlocked.
  void set_locked(std::optional<bool> locked);
  void set_divider(bool divider);

  // For tests and the screenshots: the parts by name.
  QLabel* title() const { return title_; }
  QLabel* hint() const { return hint_; }
  QLabel* note() const { return note_; }
  QLabel* failure() const { return failure_; }
  LockMark* lock() const { return lock_; }
  QWidget* control() const { return control_; }
  bool divider() const { return divider_; }

 private:
  QFrame* line_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* hint_ = nullptr;
  QLabel* note_ = nullptr;
  QLabel* failure_ = nullptr;
  LockMark* lock_ = nullptr;
  QWidget* control_ = nullptr;
  QHBoxLayout* control_host_ = nullptr;
  bool divider_ = false;
};

class SettingsSection : public QWidget {
 public:
  // Every row but the first draws the divider.
  SettingsSection(const QString& title, const QString& scope,
                  std::initializer_list<SettingRow*> rows, QWidget* parent = nullptr);

  QLabel* title() const { return title_; }
  QLabel* scope() const { return scope_; }

 private:
  QLabel* title_ = nullptr;
  QLabel* scope_ = nullptr;
  QFrame* panel_ = nullptr;
};

}  // namespace quillmere::configurator
