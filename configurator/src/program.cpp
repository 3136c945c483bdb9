// The program quillmere: fills the entry's seams and builds the window with its pages.

#include "quillmere/configurator/program.hpp"

#include <QApplication>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "arrangement_view.hpp"
#include "feedback_view.hpp"
#include "group_view.hpp"
#include "node_model.hpp"
#include "onboarding_view.hpp"
#include "portal_view.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/configurator/main_window.hpp"
#include "quillmere/configurator_kit/crash_reporter.hpp"
#include "quillmere/configurator_kit/demo_node.hpp"
#include "quillmere/configurator_kit/demo_shell.hpp"
#include "quillmere/configurator_kit/elevated_child.hpp"
#include "quillmere/configurator_kit/elevation.hpp"
#include "quillmere/configurator_kit/node_registration.hpp"
#include "quillmere/configurator_kit/node_removal.hpp"
#include "quillmere/configurator_kit/onboarding.hpp"
#include "quillmere/configurator_kit/onboarding_registrar.hpp"
#include "quillmere/configurator_kit/pipe.hpp"
#include "quillmere/configurator_kit/single_instance.hpp"
#include "quillmere/configurator_kit/store.hpp"
#include "session_end.hpp"
#include "settings_view.hpp"
#include "style_table.hpp"

#ifndef QUILLMERE_PRODUCT_VERSION
#define QUILLMERE_PRODUCT_VERSION ""
#endif

namespace quillmere::configurator {

namespace {

// The system layer of elevated starts, shared by the elevated children and the unlock.
configurator_kit::ElevationSystem& elevation_system() {
  static const auto system = configurator_kit::ElevationSystem::platform();
  return *system;
}

// A Configurator that runs elevated already grants in-process; it starts no elevated copy.
bool running_elevated() { return configurator_kit::NodeRegistration::is_elevated(); }

asio::awaitable<std::optional<configurator_kit::InstallError>> elevated_installer(
    std::string argument_line) {
  auto installing = configurator_kit::ElevatedInstaller::run_async(
      elevation_system(), std::move(argument_line), [](configurator_kit::InstallStage) {});
  co_return co_await std::move(installing);
}
asio::awaitable<std::optional<configurator_kit::ServiceControlError>> elevated_service_control(
    std::string argument_line) {
  auto starting = configurator_kit::ElevatedServiceControl::run_async(
      elevation_system(), std::move(argument_line), [](configurator_kit::InstallStage) {});
  co_return co_await std::move(starting);
}
// The unlock of a connection for the protected requests, without a Node store.
asio::awaitable<std::optional<configurator_kit::IpcFailure>> acquire_elevation(
    configurator_kit::NodeConnection& connection) {
  auto acquiring = configurator_kit::ElevationHelper::acquire_async(
      connection, configurator_kit::resolve_pipe_name(), running_elevated(),
      configurator_kit::ElevationHelper::launcher(elevation_system()));
  auto acquired = co_await std::move(acquiring);
  if (!acquired) co_return configurator_kit::IpcFailure{"not_connected", std::string()};
  co_return *acquired;
}

// This PC's registration with the system, its in-process work on `blocking`.
configurator_kit::SystemNodeRegistration::Parts registration_parts(asio::any_io_executor blocking) {
  configurator_kit::SystemNodeRegistration::Parts parts;
  parts.host = configurator_kit::RegistrationHost::current();
  parts.system = configurator_kit::make_registration_system(
      configurator_kit::InstallLayout::install_folder(parts.host.program_files));
  parts.blocking = std::move(blocking);
  parts.elevated_installer = elevated_installer;
  parts.elevated_service_control = elevated_service_control;
  return parts;
}

// The instance this process holds while it is the Configurator of its user and session.
class OwnedInstance final : public configurator_kit::HeldInstance {
 public:
  explicit OwnedInstance(std::unique_ptr<configurator_kit::ConfiguratorInstance> instance)
      : instance_(std::move(instance)) {}

 private:
  std::unique_ptr<configurator_kit::ConfiguratorInstance> instance_;
};

// Forwards the launch to the running Configurator, or becomes it; the launches forwarded to it
// reach the window through the process's activation.
configurator_kit::SingleInstanceOutcome single_instance(
    const std::optional<std::string>& pending_link) {
  using configurator_kit::ConfiguratorInstance;
  using Kind = configurator_kit::SingleInstanceOutcome::Kind;
  const auto location = ConfiguratorInstance::locate(ConfiguratorInstance::user_scope(), {});
  std::error_code ignored;
  std::filesystem::create_directories(location.lock_path.parent_path(), ignored);
  auto started = ConfiguratorInstance::start_or_forward(
      location.lock_path, location.pipe_name, pending_link,
      [](const ConfiguratorInstance::Argument& argument) {
        configurator_kit::Activation::shared().deliver(argument);
      },
      std::chrono::seconds(3));
  configurator_kit::SingleInstanceOutcome outcome;
  if (!started) {
    outcome.kind = Kind::Failed;
    outcome.detail = started.error().message;
    if (started.error().cause) outcome.detail += " (" + *started.error().cause + ")";
  } else if (!*started) {
    outcome.kind = Kind::Forwarded;
  } else {
    outcome.kind = Kind::Owner;
    outcome.instance = std::make_unique<OwnedInstance>(std::move(*started));
    ConfiguratorInstance::delete_legacy_locks(location.lock_path.parent_path());
  }
  return outcome;
}

}  // namespace

configurator_kit::EntrySeams program_seams(int& argc, char** argv) {
  configurator_kit::EntrySeams seams;
  // The elevation helper's sub-command comes first, then registration and removal.
  seams.sub_commands.push_back([](std::span<const std::string> arguments) {
    return configurator_kit::ElevationHelper::try_run(arguments);
  });
  seams.sub_commands.push_back([](std::span<const std::string> arguments) {
    return configurator_kit::NodeRegistration::try_run(
        {arguments.begin(), arguments.end()}, configurator_kit::RegistrationHost::current());
  });
  seams.sub_commands.push_back([](std::span<const std::string> arguments) {
    return configurator_kit::RemoveNodeCommand::try_run({arguments.begin(), arguments.end()}, [] {
      static asio::thread_pool blocking(1);
      configurator_kit::RemoveNodeCommand::Setup setup;
      setup.pipe_name = configurator_kit::resolve_pipe_name();
      setup.registration = std::make_unique<configurator_kit::SystemNodeRegistration>(
          setup.pipe_name, registration_parts(blocking.get_executor()));
      setup.acquire = acquire_elevation;
      return setup;
    });
  });
  seams.demo_requested = [](std::span<const std::string> arguments) {
    return configurator_kit::DemoNode::is_requested(arguments);
  };
  seams.single_instance = single_instance;
  // Started again only after an update closed it: not after a crash, a hang or a reboot.
  seams.register_restart = [] {
    configurator_kit::SessionEnd::register_application_restart(
        std::nullopt, configurator_kit::SessionEnd::restart_flags);
  };
  seams.tell = [](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    base::log::info("quillmere::configurator::program", line);
  };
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

namespace {

// What the window is given: the store and the pool, the lock, and the registration and feedback
// sender of demo mode or of this PC.
WindowOptions window_options(const configurator_kit::StartupValues& values,
                             configurator_kit::NodeStore& store,
                             std::optional<configurator_kit::DemoNode>& demo, asio::io_context& io,
                             asio::thread_pool& blocking) {
  WindowOptions options;
  options.store = &store;
  options.pool = io.get_executor();
  options.demo = values.is_demo;
  options.demo_update_flyout = values.demo_update_flyout;
  options.lock = configurator_kit::store_elevation(
      store, demo ? demo->launcher()
                  : configurator_kit::session_launcher(configurator_kit::resolve_pipe_name(),
                                                       running_elevated(), elevation_system()));
  // In demo mode removing this PC changes nothing on the system and feedback goes nowhere.
  if (values.is_demo) {
    options.registration = std::make_unique<configurator_kit::DemoRegistration>();
    options.feedback = std::make_unique<configurator_kit::DemoFeedbackSender>();
  } else {
    options.registration = std::make_unique<configurator_kit::SystemNodeRegistration>(
        configurator_kit::resolve_pipe_name(), registration_parts(blocking.get_executor()));
    options.feedback = std::make_unique<configurator_kit::HttpFeedbackSender>();
  }
  return options;
}

// The pages the window does not build itself, each redrawn when the Node model changes; returns
// the Arrangement page, which is told when the window closes.
ArrangementView* install_pages(MainWindow& window, configurator_kit::NodeStore& store,
                               asio::io_context& io,
                               std::optional<configurator_kit::OnboardingController>& onboarding,
                               OnboardingView* onboarding_view,
                               configurator_kit::FeedbackForm& feedback_form) {
  auto* settings = new SettingsView(store, io.get_executor(), *window.registration());
  QObject::connect(settings, &SettingsView::removed, &window, [onboarding = &onboarding] {
    if (*onboarding) (*onboarding)->refresh();
  });
  window.shell()->set_page(configurator_kit::MainTab::Settings, settings);
  NodeModel* node = window.node_model();
  QObject::connect(node, &NodeModel::changed, settings, &SettingsView::update_from_store);
  auto* arrangement = new ArrangementView(store, io.get_executor());
  arrangement->follow(*node);
  window.shell()->set_page(configurator_kit::MainTab::Arrangement, arrangement);
  install_group_page(window, store);
  auto* feedback = new FeedbackView(feedback_form);
  window.shell()->set_feedback_content(feedback);
  if (onboarding_view) {
    QObject::connect(
        onboarding_view, &OnboardingView::feedback_requested, &window,
        [window = &window, feedback] { window->open_feedback_over_onboarding(feedback); });
    // Redrawn only while it is presented (and as it is shown).
    QObject::connect(node, &NodeModel::changed, onboarding_view, [onboarding_view] {
      if (onboarding_view->isVisible()) onboarding_view->update_from_controller();
    });
  }
  auto* portal = new PortalView(store, io.get_executor());
  window.shell()->set_page(configurator_kit::MainTab::Portal, portal);
  // The page plays its stage while it is shown: its own show and hide events follow the page
  // selection and the window's visibility.
  QObject::connect(node, &NodeModel::changed, portal, &PortalView::update_from_store);
  return arrangement;
}

// Set while the window runs and cleared as it ends; a terminate handler can capture nothing.
std::function<void()> report_unhandled;

// A failure nobody handled is reported (when reporting runs) and ends the program; once the
// window has begun closing it is not reported.
void report_unhandled_failures(configurator_kit::SentryBackend& backend, MainWindow& window) {
  report_unhandled = [backend = &backend, window = &window] {
    if (!window->model().closing()) backend->capture_unhandled(std::current_exception());
  };
  std::set_terminate([] {
    if (report_unhandled) report_unhandled();
    std::abort();
  });
}

}  // namespace

void start_window(int& argc, char** argv, const configurator_kit::StartupValues& values) {
  QApplication app(argc, argv);
  StyleTable::install(app);
  app.setApplicationName("Quillmere");
  app.setApplicationDisplayName(QString());

  // The loop the Node model's connection, its requests and the lock's changes run on: one thread.
  // With two, every answer of the Node cost a second thread's wake-up: the thread that took the
  // socket's readiness off epoll first woke the other to wait on epoll in its place (asio's
  // scheduler), a futex wake and a context switch per answer, about 8 µs of a 51 µs round trip.
  // Work that blocks goes to `blocking` below, apart from the loop.
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  threads.emplace_back([&io] { io.run(); });
  // Where the registration's in-process work waits on the system.
  asio::thread_pool blocking(1);

  {
    // Crash reports (outside demo mode): the client runs while the Node is connected and its
    // configuration says so. Declared before the store, so that it outlives the store's handlers.
    configurator_kit::SentryBackend backend;
    configurator_kit::CrashReporter reporter(backend, !values.is_demo);
    // In demo mode the store's connections go to an in-process demo Node, not to the pipe.
    std::optional<configurator_kit::DemoNode> demo;
    if (values.is_demo) {
      demo.emplace(io.get_executor(), std::nullopt, std::nullopt, values.demo_third_party_firewall,
                   values.demo_no_portals);
    }
    configurator_kit::NodeStore store =
        demo ? configurator_kit::NodeStore(io.get_executor(), demo->connector(),
                                           std::chrono::seconds(1))
             : configurator_kit::NodeStore(io.get_executor(), configurator_kit::resolve_pipe_name(),
                                           std::chrono::seconds(1));
    if (!values.is_demo) {
      store.add_changed([&reporter, &store] { reporter.update(store.link(), store.slices()); });
    }
    WindowOptions options = window_options(values, store, demo, io, blocking);
    // The onboarding (outside demo mode) over this PC's registration; it re-reads its inputs
    // every second while the window runs.
    std::unique_ptr<configurator_kit::OnboardingRegistrar> registrar;
    std::optional<configurator_kit::NodeStoreOnboarding> onboarding_node;
    std::optional<configurator_kit::OnboardingController> onboarding;
    if (!values.is_demo) {
      registrar = configurator_kit::onboarding_registrar(
          registration_parts(blocking.get_executor()), configurator_kit::resolve_pipe_name(),
          [&store] { return store.has_been_connected(); });
      onboarding_node.emplace(store);
      onboarding.emplace(*onboarding_node, *registrar, std::chrono::seconds(1));
      options.onboarding_presented = [&onboarding] { return onboarding->presented(); };
      options.onboarding_view = new OnboardingView(*onboarding, io.get_executor());
    }
    auto* onboarding_view = static_cast<OnboardingView*>(options.onboarding_view);
    // The feedback form outlives the window whose page draws it; it sends through the window's
    // sender.
    std::optional<configurator_kit::FeedbackForm> feedback_form;
    MainWindow window(std::move(options));
    feedback_form.emplace(QUILLMERE_PRODUCT_VERSION, *window.feedback_sender());
    ArrangementView* arrangement =
        install_pages(window, store, io, onboarding, onboarding_view, *feedback_form);
    base::async::Task onboarding_task;
    if (onboarding) {
      onboarding->add_changed([&window] { window.queue_update(); });
      onboarding_task = base::async::spawn(io, "quillmere_configurator::onboarding",
                                           [&onboarding] { return onboarding->run_async(); });
    }
    report_unhandled_failures(backend, window);

    SessionEndWatch ending(window, [&window] { window.end_session(); });

    window.show();
    configurator_kit::Activation::shared().attach([&window](const auto& argument) {
      QMetaObject::invokeMethod(
          &window, [&window, argument] { window.on_launch(argument); }, Qt::QueuedConnection);
    });
    if (values.pending_link) window.on_launch(values.pending_link);
    app.exec();
    // The service stops the crossing preview before the window goes.
    arrangement->set_closing();
    window.begin_close();
    // The window's tasks and the onboarding's end on the pool before the store goes.
    window.wait_for_tasks();
    if (onboarding_task.valid()) {
      onboarding_task.abort();
      while (!onboarding_task.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    report_unhandled = {};
  }
}

}  // namespace quillmere::configurator
