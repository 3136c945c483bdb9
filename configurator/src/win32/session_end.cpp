// The end of the session on Windows: the main window's own procedure answers WM_ENDSESSION.

#include "session_end.hpp"

#include <QGuiApplication>
#include <stdexcept>

#include "quillmere/configurator/program.hpp"
#include "quillmere/configurator_kit/single_instance.hpp"

namespace quillmere::configurator {

struct SessionEndWatch::State {};

// The main window's procedure is wrapped so that it agrees to the session's end and begins the
// window's close while WM_ENDSESSION is handled: Windows may end the process as soon as that
// message has been answered, before the event loop would run anything. Another Qt platform
// (offscreen) has no Windows window and receives no session messages.
SessionEndWatch::SessionEndWatch(QWidget& window, std::function<void()> ended)
    : state_(std::make_unique<State>()) {
  if (QGuiApplication::platformName() != QLatin1String("windows")) return;
  auto watching = configurator_kit::SessionEnd::watch(reinterpret_cast<void*>(window.winId()),
                                                      std::move(ended));
  if (!watching) throw std::logic_error(watching.error());
}

// The watch lasts for the life of the process.
SessionEndWatch::~SessionEndWatch() = default;

// A Windows session always has a desktop to open on.
bool display_available() { return true; }

}  // namespace quillmere::configurator
