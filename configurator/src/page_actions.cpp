// Runs a page's request on the pool through the window's protected-action runner, result on the UI.

#include "page_actions.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <mutex>

namespace quillmere::configurator {

namespace {

// The functions posted to the UI thread wait here, handed over under a lock of ours, and only an
// empty event per function goes through Qt's event queue to run the next one. Qt's queue would
// carry them as soundly, but it is guarded by a lock that ThreadSanitizer cannot see in a Qt not
// built with it, so every function posted from another thread would look unsynchronised there.
class UiQueue final : public QObject {
 public:
  void push(std::function<void()> f) {
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(std::move(f));
    }
    QCoreApplication::postEvent(this, new QEvent(QEvent::User));
  }

 protected:
  // The event itself is not read: it only says that one more function waits.
  void customEvent(QEvent*) override {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) return;
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    next();
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> waiting_;
};

UiQueue& ui_queue() {
  // Made by whichever thread posts first and given to the UI thread for its events. It is never
  // destroyed, as a thread may post until the process ends.
  static UiQueue* const queue = [] {
    auto* made = new UiQueue;
    made->moveToThread(QCoreApplication::instance()->thread());
    return made;
  }();
  return *queue;
}

}  // namespace

void run_on_ui(std::function<void()> f) { ui_queue().push(std::move(f)); }

void post_ui(QObject* context, std::function<void()> f) {
  QPointer<QObject> guard(context);
  run_on_ui([guard, f = std::move(f)] {
    if (guard) f();
  });
}

base::async::Task run_on_pool(asio::any_io_executor pool, const char* log_target, QObject* context,
                              Request work,
                              std::function<void(std::optional<kit::IpcFailure>)> done) {
  QPointer<QObject> guard(context);
  return base::async::spawn(
      std::move(pool), log_target,
      [work = std::move(work), done = std::move(done), guard]() -> asio::awaitable<void> {
        auto working = work();
        auto failure = co_await std::move(working);
        post_ui(guard, [done, failure] { done(failure); });
      });
}

namespace {

// Resumes the awaiting coroutine on its own executor once the UI thread has an answer.
asio::awaitable<bool> on_ui_async(std::function<void(std::function<void(bool)>)> ask) {
  auto initiated = asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [ask = std::move(ask)](auto handler) {
        using Handler = decltype(handler);
        auto held = std::make_shared<Handler>(std::move(handler));
        run_on_ui([ask, held] {
          ask([held](bool answer) {
            auto executor = asio::get_associated_executor(*held);
            asio::post(executor, [held, answer]() mutable { std::move (*held)(answer); });
          });
        });
      },
      asio::use_awaitable);
  co_return co_await std::move(initiated);
}

}  // namespace

void run_page_action(QObject* context, PageAction a) {
  QPointer<QObject> guard(context);
  auto begin = std::move(a.begin);
  auto end = std::move(a.end);
  auto request = std::move(a.request);
  kit::SessionElevation::Action action =
      [guard, begin, end, request]() -> asio::awaitable<std::optional<kit::IpcFailure>> {
    auto starting =
        on_ui_async([guard, begin](std::function<void(bool)> answer) { answer(guard && begin()); });
    const bool started = co_await std::move(starting);
    if (!started) co_return std::nullopt;
    auto sending = request();
    auto failure = co_await std::move(sending);
    post_ui(guard, [end, failure] { end(failure); });
    co_return std::nullopt;
  };
  if (auto* lock = SessionLock::of(context)) {
    lock->run_protected(std::move(a.may_run), std::move(a.request_type), std::move(action),
                        std::move(a.confirmation));
  }
}

kit::SessionElevation::Confirmation page_confirmation(QWidget* root,
                                                      std::shared_ptr<std::atomic<bool>> open,
                                                      QString title, QString message,
                                                      QString primary) {
  QPointer<QWidget> at(root);
  return [at, open, title, message, primary]() -> asio::awaitable<bool> {
    auto asking = on_ui_async([at, open, title, message, primary](std::function<void(bool)> done) {
      if (!at || open->exchange(true)) {
        done(false);
        return;
      }
      Dialogs::confirm_async(at, title, message, primary, [open, done](bool yes) {
        *open = false;
        done(yes);
      });
    });
    const bool yes = co_await std::move(asking);
    co_return yes;
  };
}

}  // namespace quillmere::configurator
