#include "session_end.hpp"

#include <windows.h>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QMetaObject>

#include "quillmere/configurator/program.hpp"

namespace quillmere::configurator {

namespace {

// Sees WM_ENDSESSION before Qt does: Windows may end the process as soon as the message has been
// answered, so the window's close begins while it is handled rather than after the event loop.
class EndSessionFilter final : public QAbstractNativeEventFilter {
 public:
  explicit EndSessionFilter(std::function<void()> ended) : ended_(std::move(ended)) {}
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "windows_generic_MSG") return false;
    const auto* msg = static_cast<const MSG*>(message);
    if (msg->message == WM_ENDSESSION && msg->wParam == TRUE && !done_) {
      done_ = true;
      ended_();
    }
    return false;
  }

 private:
  std::function<void()> ended_;
  bool done_ = false;
};

}  // namespace

struct SessionEndWatch::State {
  std::unique_ptr<EndSessionFilter> filter;
};

SessionEndWatch::SessionEndWatch(std::function<void()> ended) : state_(std::make_unique<State>()) {
  state_->filter = std::make_unique<EndSessionFilter>(std::move(ended));
  QCoreApplication::instance()->installNativeEventFilter(state_->filter.get());
}

SessionEndWatch::~SessionEndWatch() {
  if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(state_->filter.get());
}

// A Windows session always has a desktop to open on.
bool display_available() { return true; }

}  // namespace quillmere::configurator
