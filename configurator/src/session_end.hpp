#pragma once
// The end of the user's session as the window sees it: the window closes as it does at the end of
// a Windows session (WM_ENDSESSION there; SIGTERM or SIGHUP on Linux).

#include <functional>
#include <memory>

namespace quillmere::configurator {

class SessionEndWatch {
 public:
  // `ended` runs on the UI thread; the watch needs the running QApplication.
  explicit SessionEndWatch(std::function<void()> ended);
  ~SessionEndWatch();
  SessionEndWatch(const SessionEndWatch&) = delete;
  SessionEndWatch& operator=(const SessionEndWatch&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quillmere::configurator
