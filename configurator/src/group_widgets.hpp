#pragma once
// The Group page's small controls: the status dot of five looks, the notice card of a join
// request or of this PC's own join attempt, and the row of a device list. None reads the Node
// model; the page fills them and listens to their signals.

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>

#include "quillmere/configurator/main_window.hpp"
#include "quillmere/configurator_kit/group_rules.hpp"

class QGridLayout;

namespace quillmere::configurator {

// A word-wrapped label that remembers its height for the last few widths it was asked about. A
// list's layout asks every row's wrapped labels again whenever one row changes or rows are added,
// and measuring their text was most of that; the answer changes only with the text, the font or
// what the style sets.
class WrappedLabel : public QLabel {
 public:
  explicit WrappedLabel(QWidget* parent = nullptr);
  int heightForWidth(int width) const override;

 protected:
  bool event(QEvent* e) override;

 private:
  struct Height {
    int width = -1;
    int height = 0;
  };
  mutable std::array<Height, 4> heights_{};
  mutable std::size_t next_ = 0;
  mutable QString measured_text_;
  mutable QFont measured_font_;
};

// A coloured dot: 0 green (fine), 1 orange (limited), 2 red (failed), 3 blue (waiting), 4 a grey
// ring (inactive).
class StatusDot : public QWidget {
 public:
  explicit StatusDot(QWidget* parent = nullptr);
  void set(int look);
  int look() const { return look_; }
  static QColor colour_of(int look);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int look_ = 0;
};

class NoticeCard : public QFrame {
  Q_OBJECT

 public:
  explicit NoticeCard(QWidget* parent = nullptr);

  void set_kind(kit::NoticeKind kind);
  void set_text(const QString& title, const QString& body, std::optional<QString> hint);
  void set_countdown(std::optional<QString> text);
  void set_code(std::optional<QString> code, const QString& accessible_name);
  void set_buttons(std::optional<QString> secondary, bool secondary_enabled,
                   std::optional<QString> primary, bool primary_enabled, LockState lock);
  void set_highlighted(bool on);
  // Everything a content record says, at once.
  void show_content(const kit::NoticeContent& content, LockState primary_lock);
  void set_enabled_buttons(bool secondary, bool primary);

  // For tests and the screenshots.
  bool wrapped() const { return wrapped_; }
  kit::NoticeKind kind() const { return kind_; }
  bool highlighted() const { return highlighted_; }
  QPushButton* primary_button() const { return primary_; }
  QPushButton* secondary_button() const { return secondary_; }
  LockMark* lock_mark() const { return lock_; }
  QLabel* title_label() const { return title_; }
  QLabel* body_label() const { return body_; }
  QLabel* countdown_label() const { return countdown_; }
  QLabel* code_label() const { return code_; }
  QWidget* button_area() const { return buttons_; }
  QWidget* text_area() const { return text_; }

 Q_SIGNALS:
  void primary_clicked();
  void secondary_clicked();

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  void relayout();
  void restyle();

  kit::NoticeKind kind_ = kit::NoticeKind::Request;
  bool highlighted_ = false;
  bool wrapped_ = false;
  QGridLayout* grid_ = nullptr;
  QLabel* icon_ = nullptr;
  QWidget* text_ = nullptr;
  QWidget* buttons_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* body_ = nullptr;
  QLabel* hint_ = nullptr;
  QLabel* countdown_ = nullptr;
  QFrame* code_box_ = nullptr;
  QLabel* code_ = nullptr;
  QPushButton* secondary_ = nullptr;
  QPushButton* primary_ = nullptr;
  LockMark* lock_ = nullptr;
};

class DeviceRow : public QFrame {
  Q_OBJECT

 public:
  explicit DeviceRow(QWidget* parent = nullptr);

  void set_divider(bool on);
  void set(const QString& title, const QString& subtitle, std::optional<QString> note,
           std::optional<QString> tooltip);
  void set_status(bool shown, int look, const QString& text);
  void set_action(const QString& text, bool enabled, LockState lock);
  void show_content(const kit::DeviceRowContent& row);

  // For tests and the screenshots.
  QLabel* title_label() const { return title_; }
  QLabel* subtitle_label() const { return subtitle_; }
  QLabel* note_label() const { return note_; }
  QLabel* status_label() const { return status_text_; }
  QWidget* status_area() const { return status_; }
  StatusDot* dot() const { return dot_; }
  QPushButton* action_button() const { return action_; }
  LockMark* lock_mark() const { return lock_; }
  QLabel* badge() const { return badge_; }
  bool divider() const { return divider_; }

 Q_SIGNALS:
  // The action button was clicked.
  void invoked();

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  bool divider_ = false;
  QLabel* badge_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QLabel* note_ = nullptr;
  QWidget* status_ = nullptr;
  StatusDot* dot_ = nullptr;
  QLabel* status_text_ = nullptr;
  QPushButton* action_ = nullptr;
  LockMark* lock_ = nullptr;
};

// The accent look of a primary button, from the palette (in the Fusion style, which paints it).
void accent(QPushButton* button);

// The texts of the kit as Qt text.
inline QString qtext(const std::string& s) { return QString::fromStdString(s); }
inline std::optional<QString> qtext(const std::optional<std::string>& s) {
  return s ? std::optional<QString>(QString::fromStdString(*s)) : std::nullopt;
}

}  // namespace quillmere::configurator
