#pragma once
// How the pages run their requests: through the window's protected-action runner (which unlocks
// first for a protected type and runs any other at once) on the pool, with what the page does
// before and after on the UI thread. The action's own failure goes back to the page; only a
// failed unlock is the window's to show.

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillmere/base/async/task.hpp"
#include "quillmere/configurator/main_window.hpp"

namespace quillmere::configurator {

// Runs f on the UI thread later, from any thread; the functions posted from one thread run in the
// order posted, each in its place among the UI thread's other events.
void run_on_ui(std::function<void()> f);
// Runs f on the UI thread later, unless `context` is gone by then.
void post_ui(QObject* context, std::function<void()> f);
// The same with a guard taken on the UI thread beforehand, for callers on another thread.
template <class T>
void post_ui(QPointer<T> guard, std::function<void()> f) {
  run_on_ui([guard, f = std::move(f)] {
    if (guard) f();
  });
}

using Request = std::function<asio::awaitable<std::optional<kit::IpcFailure>>()>;

// Runs the request on the pool and hands its answer to `done` on the UI thread, unless `context`
// is gone by then. The task is the caller's to keep.
base::async::Task run_on_pool(asio::any_io_executor pool, const char* log_target, QObject* context,
                              Request work,
                              std::function<void(std::optional<kit::IpcFailure>)> done);

struct PageAction {
  kit::SessionElevation::Check may_run;
  std::string request_type;
  // Called on the UI thread when the action starts (after any unlock and confirmation): false
  // drops it (the page is busy with another).
  std::function<bool()> begin;
  Request request;
  // Called on the UI thread with the request's answer.
  std::function<void(std::optional<kit::IpcFailure>)> end;
  std::optional<kit::SessionElevation::Confirmation> confirmation;
};

void run_page_action(QObject* context, PageAction action);

// A confirmation on the page's window: false at once while another of the page is open.
kit::SessionElevation::Confirmation page_confirmation(QWidget* root,
                                                      std::shared_ptr<std::atomic<bool>> open,
                                                      QString title, QString message,
                                                      QString primary);

}  // namespace quillmere::configurator
