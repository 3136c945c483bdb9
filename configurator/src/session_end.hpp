#pragma once
// The end of the user's session as the window sees it: the window closes as it does at the end of
// a Windows session (WM_ENDSESSION there, answered by the main window's own procedure; SIGTERM or
// SIGHUP on Linux).

#include <QWidget>
#include <functional>
#include <memory>

namespace quillmere::configurator {

class SessionEndWatch {
 public:
  // `ended` runs on the UI thread; the watch needs the running QApplication. On Windows it
  // watches `window`'s native window, made here when it does not exist yet, and throws
  // std::logic_error when that cannot be watched.
  SessionEndWatch(QWidget& window, std::function<void()> ended);
  ~SessionEndWatch();
  SessionEndWatch(const SessionEndWatch&) = delete;
  SessionEndWatch& operator=(const SessionEndWatch&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quillmere::configurator
