// Runs a page's request on the pool through the window's protected-action runner, result on the UI.

#include "page_actions.hpp"

#include <QCoreApplication>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace quillmere::configurator {

void post_ui(QObject* context, std::function<void()> f) {
  QPointer<QObject> guard(context);
  QMetaObject::invokeMethod(
      qApp,
      [guard, f = std::move(f)] {
        if (guard) f();
      },
      Qt::QueuedConnection);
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
        QMetaObject::invokeMethod(
            qApp,
            [ask, held] {
              ask([held](bool answer) {
                auto executor = asio::get_associated_executor(*held);
                asio::post(executor, [held, answer]() mutable { std::move (*held)(answer); });
              });
            },
            Qt::QueuedConnection);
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
