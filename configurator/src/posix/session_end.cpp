// The end of the session on Linux: SIGTERM or SIGHUP closes the window as a session end does.

#include "session_end.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cstdlib>

#include "quillmere/configurator/program.hpp"

namespace quillmere::configurator {

namespace {

int session_end_pipe[2] = {-1, -1};

void on_session_end(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(session_end_pipe[1], &byte, 1);
}

}  // namespace

struct SessionEndWatch::State {
  std::unique_ptr<QSocketNotifier> notifier;
};

SessionEndWatch::SessionEndWatch(QWidget&, std::function<void()> ended)
    : state_(std::make_unique<State>()) {
  if (session_end_pipe[0] < 0 &&
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, session_end_pipe) != 0)
    return;
  struct sigaction action {};
  action.sa_handler = on_session_end;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  state_->notifier = std::make_unique<QSocketNotifier>(session_end_pipe[0], QSocketNotifier::Read);
  QObject::connect(state_->notifier.get(), &QSocketNotifier::activated, [ended] {
    char byte = 0;
    [[maybe_unused]] auto n = ::read(session_end_pipe[0], &byte, 1);
    ended();
  });
}

SessionEndWatch::~SessionEndWatch() = default;

bool display_available() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace quillmere::configurator
