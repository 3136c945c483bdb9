#pragma once
// The few icon-font glyphs the window shows, drawn as our own icons (the platform's icon font is
// the Windows build's): the closed and open lock, the sidebar toggle, the caption buttons, the
// navigation pane's five items, the update indicator's download arrow, and the Group page's and
// status card's marks (check, copy, warning, critical, info, remove, keyboard, PC, pause, play).

#include <QColor>
#include <QIcon>

namespace quillmere::configurator {

namespace glyph {
inline constexpr char32_t lock_closed = U'\uE72E';
inline constexpr char32_t lock_open = U'\uE785';
inline constexpr char32_t navigation = U'\uE700';
inline constexpr char32_t minimise = U'\uE921';
inline constexpr char32_t maximise = U'\uE922';
inline constexpr char32_t restore = U'\uE923';
inline constexpr char32_t close = U'\uE8BB';
inline constexpr char32_t people = U'\uE716';    // the Group page
inline constexpr char32_t monitor = U'\uE7F4';   // the Arrangement page
inline constexpr char32_t colour = U'\uE790';    // the Portal page
inline constexpr char32_t settings = U'\uE713';  // the Settings page
inline constexpr char32_t feedback = U'\uED15';  // the Feedback page
inline constexpr char32_t download = U'\uE896';  // a newer version is offered
inline constexpr char32_t check = U'\uE73E';
inline constexpr char32_t copy = U'\uE8C8';
inline constexpr char32_t warning = U'\uE7BA';
inline constexpr char32_t critical = U'\uEA39';
inline constexpr char32_t info = U'\uE946';
inline constexpr char32_t cancel = U'\uE711';
inline constexpr char32_t keyboard = U'\uE765';
inline constexpr char32_t this_pc = U'\uE977';
inline constexpr char32_t pause = U'\uE769';
inline constexpr char32_t play = U'\uE768';
}  // namespace glyph

// The glyph in the colour, square, for the device pixel ratio; an empty icon for an unknown one.
QIcon glyph_icon(char32_t code, const QColor& colour, int size = 16);

// The program's own icon (the window's and the task bar's): a Portal's rings on the accent colour.
QIcon application_icon();

}  // namespace quillmere::configurator
