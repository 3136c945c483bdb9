#pragma once
// The small controls the Portal page and its customise panel share: the named styles, the star
// colour, badges, the favourite star and a row of segments. None of them sends a request; their
// owners wire their events.

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "quillmere/configurator_kit/values.hpp"

namespace quillmere::configurator {

// The page's named styles, looked up by key. Every key used must be in the table: a missing key
// is a programming fault, not a look to fall back from.
class PortalStyles {
 public:
  // Gives the widget the style table's look of that name.
  static void apply(QWidget* widget, const QString& key);
  static QLabel* secondary(const QString& text, QWidget* parent = nullptr);
  static QLabel* secondary_line(const QString& text, QWidget* parent = nullptr);
  static QFrame* divider(QWidget* parent = nullptr);
  static const QColor& star_colour();
};

enum class BadgeTone : std::int32_t { Accent = 0, Neutral = 1, Error = 2 };

// A small coloured label.
class Badge : public QLabel {
 public:
  explicit Badge(QWidget* parent = nullptr);
  // Any tone other than Accent and Neutral has the error look.
  void set(const QString& text, BadgeTone tone);
  const QString& style_key() const { return style_; }

 private:
  QString style_;
};

// The favourite star: 28 × 28 on the page's name row, 24 × 24 on a card (compact, dark round
// backing, out of the tab order).
class StarButton : public QPushButton {
 public:
  explicit StarButton(bool compact, QWidget* parent = nullptr);
  void set(bool favourite, const QString& name);
  bool compact() const { return compact_; }
  bool favourite() const { return favourite_; }
  // The star's colour as shown: the star colour, white (compact) or the "StarOff" look.
  const QColor& glyph_colour() const { return colour_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool compact_;
  bool favourite_ = false;
  bool shown_ = false;
  QColor colour_;
};

// A row of buttons of which one is chosen; the whole row is one tab stop and the arrow keys
// choose the neighbour. A click or an arrow only raises `chosen`: the owner sets the selection.
class Segments : public QWidget {
  Q_OBJECT

 public:
  struct Item {
    QString label;
    std::optional<QString> tooltip;
  };
  Segments(const QString& label, const std::vector<Item>& items, QWidget* parent = nullptr);

  int selected() const { return selected_; }
  void set_selected(int index);
  bool is_enabled_tree() const;
  void set_enabled(bool enabled);
  double opacity() const { return opacity_; }
  const std::vector<QPushButton*>& buttons() const { return buttons_; }
  // The row's key handler: true when the key was taken.
  bool on_key(int key);

 Q_SIGNALS:
  // A segment was chosen by a click or a key.
  void chosen(int index);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void choose(int index);

  std::vector<QPushButton*> buttons_;
  int selected_ = -1;
  double opacity_ = 1;
};

// Up to six colours side by side in a pill; hidden from assistive technology. An unchanged list
// changes nothing (colour drags refresh it many times a second).
class Swatch : public QWidget {
 public:
  Swatch(int width, int height, QWidget* parent = nullptr);
  void set(const std::vector<configurator_kit::Colour>& colours);
  void set_corner_radius(double radius) { radius_ = radius; }
  // The colours drawn: at most six.
  const std::vector<configurator_kit::Colour>& shown() const { return shown_; }
  // Opaque; a missing byte counts as 0.
  static QColor rgb(const configurator_kit::Colour& colour);
  // "#" and two upper-case hexadecimal digits per byte of the first three.
  static QString hex(const configurator_kit::Colour& colour);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<configurator_kit::Colour> last_;
  std::vector<configurator_kit::Colour> shown_;
  double radius_;
};

// One line of text trimmed with an ellipsis at the end when it does not fit.
class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);
  QSize minimumSizeHint() const override;
  // The text as drawn at the current width.
  QString shown_text() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// Hides a widget from assistive technology (its control and content views): a picture whose
// meaning a neighbour's text already gives. Its own accessible interface reports it invisible.
struct AccessibilityView {
  static void set_raw(QWidget* widget);
  static bool is_raw(QWidget* widget);
};

// Rounded corners: the widget is masked to a rounded rectangle of its size, kept on resizes.
struct RoundClip {
  static void apply(QWidget* widget, float radius);
};

// A light-dismiss panel over the window (a popup frame): shown at an anchor, closed by a click
// outside or Escape; `on_closed` runs whenever it hides.
class Flyout : public QFrame {
  Q_OBJECT

 public:
  enum class Placement { BottomEdgeAlignedLeft, BottomEdgeAlignedRight, TopEdgeAlignedLeft };
  explicit Flyout(QWidget* parent, const QString& style_key);
  void set_content(QWidget* content);
  QWidget* content() const { return content_; }
  void show_at(QWidget* anchor, Placement placement);
  // Shown with its top-left at a point of the window, at its size hint.
  void show_in_window(QWidget* window, QPoint top_left);

 Q_SIGNALS:
  void closed();

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  QWidget* content_ = nullptr;
};

}  // namespace quillmere::configurator
