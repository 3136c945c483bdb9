#include "style_table.hpp"

#include <QFont>
#include <QPalette>
#include <QStyle>
#include <utility>
#include <vector>

namespace quillmere::configurator {

namespace {

// Each rule picks its widgets by class and look. A rule of a container that styles its children
// ("[look=banner] QLabel") is less specific than a child's own look under it, which names the
// container too; a button's own look names its class, so that it outweighs the plain buttons'
// padding and minimum width (":!flat" counts as much as a look).
const char* const rules = R"css(
QPushButton:!flat { padding: 3px 10px; min-width: 58px; }

QFrame[look="card"] { border: 1px solid palette(mid); border-radius: 8px; }
QLabel[look="tag"] { border: 1px solid palette(mid); border-radius: 3px; padding: 0 3px; }
QFrame[look="accessLine"] { background: palette(midlight); }
QFrame[look="rowDivider"] { background: palette(mid); }
QLabel[look="notice"] {
  background: #fff4ce; border: 1px solid #e0c060; border-radius: 4px; padding: 8px;
  color: #3a2f00;
}
QFrame[look="banner"] { background: #fff4ce; border: 1px solid #e0c060; border-radius: 4px; }
QFrame[look="banner"] QLabel { color: #3a2f00; }
QDialog[look="dialog"] { border: 1px solid palette(mid); }

QLabel[look="dim"] { color: palette(dark); }
QLabel[look="placeholderText"] { color: palette(placeholder-text); }
QLabel[look="errorText"] { color: #c42b1c; }
QLabel[look="warningText"] { color: #9d5d00; }

QPushButton[look="accent"] { min-width: 0;
  background: #005fb8; color: white; border-radius: 4px; padding: 6px 18px;
}
QPushButton[look="accent"]:disabled { background: #9fb8d6; }
QPushButton[look="portalAccent"] { min-width: 0;
  background: rgb(0,103,192); color: white; border: none; border-radius: 4px; padding: 5px 12px;
}
QPushButton[look="portalAccent"]:disabled { background: rgba(0,0,0,0.08); color: rgba(0,0,0,0.4); }

QLabel[look="navBadge"] {
  background: #c42b1c; color: white; border-radius: 8px; padding: 0 5px; font-weight: 600;
}
QLabel[look="demoBadge"] { border: 1px solid palette(mid); border-radius: 4px; padding: 1px 6px; }
QToolButton[look="caption"] { background: transparent; border: none; }
QToolButton[look="caption"]:hover { background: rgba(0,0,0,26); }
QToolButton[look="caption"]:pressed { background: rgba(0,0,0,51); }
QToolButton[look="captionDark"] { background: transparent; border: none; }
QToolButton[look="captionDark"]:hover { background: rgba(255,255,255,26); }
QToolButton[look="captionDark"]:pressed { background: rgba(255,255,255,51); }
QToolButton[look="updateIndicator"] { background: transparent; border: none; padding: 0; }

QFrame[look="dropZone"] {
  border: 1px dashed palette(mid); border-radius: 8px; background: transparent;
}
QFrame[look="dropZoneOn"] { border: 1px dashed #005fb8; border-radius: 8px; background: #e5f0fb; }
QFrame[look="addTile"] { border: 1px dashed palette(mid); border-radius: 8px; }
QToolButton[look="tileRemove"] { background: rgba(0,0,0,110); border-radius: 9px; }

QFrame[look="stepRow"] { border: none; border-top: 0px solid palette(mid); }
QFrame[look="stepRowDivided"] { border: none; border-top: 1px solid palette(mid); }

QFrame[look="arrangementBorder"] { border-bottom: 1px solid rgba(255,255,255,30); }
QFrame[look="arrangementBorder"] QPushButton { min-width: 0;
  color: white; background: rgba(255,255,255,18); border: 1px solid rgba(255,255,255,40);
  border-radius: 4px; padding: 4px 10px;
}
QFrame[look="arrangementBorder"] QPushButton:hover { background: rgba(255,255,255,32); }
QFrame[look="arrangementBorder"] QLabel { color: rgba(255,255,255,220); }
QFrame[look="arrangementBorder"] QLabel[look="arrangementDetail"] {
  color: rgba(255,255,255,160);
}
QLabel[look="arrangementDetail"] { color: rgba(255,255,255,160); }
QLabel[look="canvasHint"] { color: rgba(255,255,255,140); background: transparent; }
QFrame[look="errorBox"] {
  background: rgba(0,0,0,204); border: 1px solid rgba(255,69,58,179); border-radius: 6px;
}
QFrame[look="errorBox"] QLabel[look="errorBoxText"] {
  color: rgb(255,69,58); background: transparent; border: none;
}

QWidget[look="poolEmpty"] {
  background: rgba(64,43,5,217); border: 1px solid rgba(217,153,51,204); border-radius: 12px;
}
QWidget[look="poolEmpty"] QLabel { color: rgb(255,217,140); background: transparent; }
QPushButton[look="slotButton"] { padding: 3px; min-width: 0; min-height: 0; }
QCheckBox[look="switch"]::indicator {
  width: 36px; height: 18px; border-radius: 9px; border: 1px solid rgba(0,0,0,0.45);
  background: white;
}
QCheckBox[look="switch"]::indicator:checked {
  background: rgb(0,103,192); border-color: rgb(0,103,192);
}

*[look="SecondaryText"] { color: rgba(0,0,0,0.62); font-size: 12px; }
*[look="SecondaryLine"] { color: rgba(0,0,0,0.62); font-size: 13px; }
*[look="Divider"] { background: rgba(0,0,0,0.09); border: none; }
*[look="BadgeAccent"] {
  background: rgba(0,120,212,0.14); color: rgb(0,84,153); border-radius: 9px; padding: 1px 8px;
  font-size: 11px; font-weight: 600;
}
*[look="BadgeNeutral"] {
  background: rgba(0,0,0,0.09); color: rgba(0,0,0,0.78); border-radius: 9px; padding: 1px 8px;
  font-size: 11px; font-weight: 600;
}
*[look="BadgeError"] {
  background: rgba(196,43,28,0.12); color: rgb(160,30,20); border-radius: 9px; padding: 1px 8px;
  font-size: 11px; font-weight: 600;
}
QPushButton[look="PlainButton"] { min-width: 0; background: transparent; border: none; padding: 0; }
QPushButton[look="PlainButton"]:hover { background: rgba(0,0,0,0.06); }
QPushButton[look="FooterNotices"] { min-width: 0; background: transparent; border: none; padding: 2px 4px 2px 0; }
QPushButton[look="FooterNotices"]:hover { background: rgba(0,0,0,0.06); }
*[look="SegmentTrack"] { background: rgba(0,0,0,0.05); border-radius: 5px; }
QPushButton[look="SegmentOn"] { min-width: 0;
  background: white; color: black; border: none; border-radius: 4px; padding: 4px 12px;
}
QPushButton[look="SegmentOff"] { min-width: 0;
  background: transparent; color: rgba(0,0,0,0.78); border: none; border-radius: 4px;
  padding: 4px 12px;
}
QPushButton[look="SegmentOff"]:hover { background: rgba(0,0,0,0.06); }
*[look="Swatch"] { border-radius: 8px; border: 1px solid rgba(0,0,0,0.14); }
QPushButton[look="SmallButton"], *[look="SmallButton"] { min-width: 0; padding: 2px 10px; font-size: 12px; }
*[look="Panel"] { background: rgba(0,0,0,0.04); border-radius: 6px; }
*[look="ColorPresenter"] { background: rgb(249,249,249); border-radius: 8px; }
*[look="CustomisePresenter"] { background: rgb(249,249,249); border-radius: 8px; }
*[flyout="true"] { border: 1px solid rgba(0,0,0,0.16); }
*[look="Card"] { background: transparent; }
*[look="CardFill"] { background: rgba(0,0,0,0.05); border-radius: 6px; }
*[look="CardRing"] { border: 2px solid rgb(0,120,212); border-radius: 6px; }
*[look="CautionIcon"] { color: rgb(157,93,0); }
*[look="CautionText"] { color: rgb(157,93,0); }
*[look="CriticalIcon"] { color: rgb(196,43,28); }
*[look="CriticalText"] { color: rgb(196,43,28); }
*[look="Footer"] { background: rgba(0,0,0,0.03); }
)css";

}  // namespace

QStringList StyleTable::font_families(const QString& platform_default) {
  QStringList families = {QStringLiteral("Segoe UI"), QStringLiteral("Tahoma")};
  if (!platform_default.isEmpty() && !families.contains(platform_default))
    families << platform_default;
  families << QStringLiteral("DejaVu Sans") << QStringLiteral("Arial");
  families.removeDuplicates();
  return families;
}

const QString& StyleTable::sheet() {
  static const QString sheet = QString::fromUtf8(rules);
  return sheet;
}

void StyleTable::install(QApplication& app) {
  // The platform may give some classes fonts of their own (on Windows the item views, menus and
  // message boxes): each keeps its size and takes the same families.
  static const char* const classes[] = {
      "QMenu",     "QMenuBar",     "QMenuItem",      "QMessageBox",
      "QLabel",    "QTipLabel",    "QStatusBar",     "QPushButton",
      "QCheckBox", "QRadioButton", "QToolButton",    "QAbstractItemView",
      "QListView", "QHeaderView",  "QComboMenuItem", "QComboLineEdit"};
  QFont font = QApplication::font();
#ifdef _WIN32
  // Windows' own face first; under Wine the default face has no Latin glyphs of its own and Qt
  // falls back to a serif one, while Tahoma (in every Wine prefix) has Latin and Cyrillic.
  const QStringList families = font_families(font.family());
#else
  // The desktop's chosen face stays first; the list only names the fallbacks.
  const QStringList families = QStringList{font.family()} + font_families({});
#endif
  std::vector<std::pair<const char*, QFont>> class_fonts;
  for (const char* name : classes) {
    QFont f = QApplication::font(name);
    f.setFamilies(families);
    class_fonts.emplace_back(name, f);
  }
  font.setFamilies(families);
  QApplication::setFont(font);
  for (const auto& [name, f] : class_fonts) QApplication::setFont(f, name);
  app.setStyleSheet(sheet());
}

void set_look(QWidget* widget, const char* look) { set_look(widget, QString::fromUtf8(look)); }

void set_look(QWidget* widget, const QString& look) {
  if (widget->property("look").toString() == look) return;
  widget->setProperty("look", look);
  // The sheet's rules are matched when a widget is polished: an already polished widget is
  // polished again to take its new look.
  if (widget->testAttribute(Qt::WA_WState_Polished)) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
  }
}

void set_text_colour(QLabel* label, const QColor& colour) {
  QPalette p = label->palette();
  if (p.color(QPalette::WindowText) == colour) return;
  p.setColor(QPalette::WindowText, colour);
  label->setPalette(p);
}

void set_gradient_text(QLabel* label, const QString& start, const QString& middle,
                       const QString& end) {
  // The only sheet of a widget's own: its colours follow the status from moment to moment.
  label->setStyleSheet(QStringLiteral("QLabel { background: transparent; color: "
                                      "qlineargradient(x1:0, y1:0.5, x2:1, y2:0.5, stop:0.2 %1, "
                                      "stop:0.5 %2, stop:0.8 %3); }")
                           .arg(start, middle, end));
}

}  // namespace quillmere::configurator
