#include "quillmere/configurator/program.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <thread>

#include "quillmere/configurator/main_window.hpp"
#include "quillmere/configurator_kit/crash_reporter.hpp"
#include "quillmere/configurator_kit/pipe.hpp"
#include "quillmere/configurator_kit/store.hpp"

namespace quillmere::configurator {

namespace {

int session_end_pipe[2] = {-1, -1};

// The session ends (SIGTERM, SIGHUP): the window closes as at the end of a Windows session.
void on_session_end(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(session_end_pipe[1], &byte, 1);
}

}  // namespace

bool display_available() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

configurator_kit::EntrySeams program_seams(int& argc, char** argv) {
  configurator_kit::EntrySeams seams;
  seams.runtime_available = display_available;
  seams.runtime_missing = [] {
    std::fputs(
        "Quillmere Configurator: no display is available. Start it inside a desktop session.\n",
        stderr);
  };
  seams.start_window = [&argc, argv](const configurator_kit::StartupValues& values) {
    start_window(argc, argv, values);
  };
  return seams;
}

void start_window(int& argc, char** argv, const configurator_kit::StartupValues& values) {
  QApplication app(argc, argv);
  app.setApplicationName("Quillmere");
  app.setApplicationDisplayName(QString());

  // The pool the Node model's loop and the lock's changes run on.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

  {
    // Crash reports (outside demo mode): the client runs while the Node is connected and its
    // configuration says so. Declared before the store, so that it outlives the store's handlers.
    configurator_kit::SentryBackend backend;
    configurator_kit::CrashReporter reporter(backend, !values.is_demo);
    configurator_kit::NodeStore store(io.get_executor(), configurator_kit::resolve_pipe_name(),
                                      std::chrono::seconds(1));
    if (!values.is_demo) {
      store.add_changed([&reporter, &store] { reporter.update(store.link(), store.slices()); });
    }
    WindowOptions options;
    options.store = &store;
    options.pool = io.get_executor();
    options.demo = values.is_demo;
    options.lock =
        configurator_kit::administrator_elevation(store, configurator_kit::resolve_pipe_name());
    MainWindow window(std::move(options));
    // A failure nobody handled is reported (when reporting runs) and ends the program; once the
    // window has begun closing it is not reported.
    static std::function<void()> report_unhandled;
    report_unhandled = [&backend, &window] {
      if (!window.model().closing()) backend.capture_unhandled(std::current_exception());
    };
    std::set_terminate([] {
      if (report_unhandled) report_unhandled();
      std::abort();
    });

    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, session_end_pipe) == 0) {
      struct sigaction action {};
      action.sa_handler = on_session_end;
      ::sigaction(SIGTERM, &action, nullptr);
      ::sigaction(SIGHUP, &action, nullptr);
    }
    QSocketNotifier ending(session_end_pipe[0], QSocketNotifier::Read);
    QObject::connect(&ending, &QSocketNotifier::activated, &window, [&window] {
      char byte = 0;
      [[maybe_unused]] auto n = ::read(session_end_pipe[0], &byte, 1);
      window.end_session();
    });

    window.show();
    configurator_kit::Activation::shared().attach([&window](const auto& argument) {
      QMetaObject::invokeMethod(
          &window, [&window, argument] { window.on_launch(argument); }, Qt::QueuedConnection);
    });
    if (values.pending_link) window.on_launch(values.pending_link);
    app.exec();
    window.begin_close();
    // The window's tasks end on the pool before the store goes.
    window.wait_for_tasks();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    report_unhandled = {};
  }
}

}  // namespace quillmere::configurator
