#pragma once
// How the frameless main window is maximised on this system.

namespace quillmere::configurator {

// Whether the window maximises itself by taking the screen's available geometry instead of
// asking the system: under Wine a maximised top-level window keeps its X window's size until an X
// window manager resizes it, so without one Windows lays the window out at the screen's size
// while only the old size shows (the caption buttons cut off) and it cannot be restored.
bool maximise_by_geometry();

}  // namespace quillmere::configurator
