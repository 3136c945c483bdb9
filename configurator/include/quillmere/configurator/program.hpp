#pragma once
// The program quillmere: the entry's seams as this build fills them, and the window's application.

#include <cstdint>
#include <span>
#include <string>

#include "quillmere/configurator_kit/entry.hpp"

namespace quillmere::configurator {

// The seams the entry runs with: the elevated sub-commands ("--elevate-session", the registration
// sub-commands, "--windows-remove-node"), the demo Node's request test, the single-instance step,
// the restart registration, the runtime check and the window.
configurator_kit::EntrySeams program_seams(int& argc, char** argv);

// Whether a display the window can open on is available: a Qt platform is named, or an X or
// Wayland display is set. Without one Qt would end the process with its own failure.
bool display_available();

// Runs the window's application to its end against the Node of this PC.
void start_window(int& argc, char** argv, const configurator_kit::StartupValues& values);

}  // namespace quillmere::configurator
