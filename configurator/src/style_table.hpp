#pragma once

#include <QApplication>
#include <QColor>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace quillmere::configurator {

// The window's look in one place: the UI font and one style sheet, built once and given to the
// application (the palette stays the system's, light or dark, which the rules name). Widgets take
// their look from it by name: `set_look` gives a widget a "look" property that the sheet's rules
// select, so no widget carries a style sheet of its own.
class StyleTable {
 public:
  // Sets the application's font and style sheet; the program and the widget tests call
  // it once, right after the QApplication is made.
  static void install(QApplication& app);

  // The UI font's families, best first: the Windows face, then a face every Wine prefix has (and
  // with it Cyrillic), then the platform's own default, so that Latin and Cyrillic text share
  // one sans face everywhere instead of falling back family by family.
  static QStringList font_families(const QString& platform_default);

  // The application's style sheet, rules selecting widgets by class and by their "look".
  static const QString& sheet();

  // The colour of the named text looks that are not in the sheet's words (status dots, cards).
  static QColor error_colour() { return {0xc4, 0x2b, 0x1c}; }
};

// Gives the widget a named look from the table (empty: none); a widget already shown is styled
// again at once.
void set_look(QWidget* widget, const char* look);
void set_look(QWidget* widget, const QString& look);

// A label's text colour where the colour comes from data (a status card's named style): set
// through the label's palette, which the sheet leaves alone for labels without a colour rule.
void set_text_colour(QLabel* label, const QColor& colour);

// The wordmark's text: a horizontal gradient through three colours that follow the status.
void set_gradient_text(QLabel* label, const QString& start, const QString& middle,
                       const QString& end);

}  // namespace quillmere::configurator
