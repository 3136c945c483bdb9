#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

#include "quillmere/base/log.hpp"
#include "quillmere/mesh/data_dir.hpp"
#include "quillmere/service/session_helper.hpp"
#include "quillmere/service/windows_host.hpp"
#include "windows_host/thread_name.hpp"

namespace quillmere::service::windows_host {

HostError HostError::wrap(std::string_view context, const SystemError& error) {
  return HostError{std::string(context), error.text, error.code};
}

HostError HostError::wrap(std::string_view context, std::string_view own_text) {
  return HostError{std::string(context), std::string(own_text), std::nullopt};
}

HostError HostError::own(std::string_view text) {
  return HostError{std::string(), std::string(text), std::nullopt};
}

std::string HostError::text() const {
  if (context.empty()) return source;
  return fmt::format("{}: {}", context, source);
}

std::optional<std::uint32_t> exit_code_of(const HostError& error) { return error.code; }

std::expected<std::filesystem::path, std::string> service_data_dir() {
  return mesh::data_dir::service_data_dir();
}

ServiceStatus running_report() {
  ServiceStatus s;
  s.current_state = service_running;
  s.controls_accepted = accept_stop_and_shutdown;
  return s;
}

ServiceStatus stopping_report() {
  ServiceStatus s;
  s.current_state = service_stop_pending;
  s.check_point = 1;
  s.wait_hint = 5000;
  return s;
}

ServiceStatus stopped_report(std::uint32_t win32_exit_code) {
  ServiceStatus s;
  s.current_state = service_stopped;
  s.win32_exit_code = win32_exit_code;
  return s;
}

// The thread quillmere-node and what it left.
struct ServiceHost::NodeThread {
  std::thread thread;
  std::atomic<bool> finished{false};
  // Written by the thread before `finished`.
  bool panicked = false;
  std::expected<void, HostError> outcome;

  // The thread's end as the service sees it once joined.
  std::expected<void, HostError> joined() {
    if (thread.joinable()) thread.join();
    if (panicked) return std::unexpected(HostError::own(texts::node_panicked));
    return outcome;
  }
};

ServiceHost::ServiceHost(HostParts parts) : parts_(std::move(parts)) {}
ServiceHost::~ServiceHost() = default;

std::uint32_t ServiceHost::control_handler(std::uint32_t control) {
  switch (control) {
    case control_stop:
    case control_shutdown: {
      // Set and signalled under the mutex, under which the service-control loop reads the flag:
      // once the loop sees the stop, the service may end and its host go, so this call touches
      // nothing of the host after the mutex is released. Wakes the loop from its pause; nothing
      // else happens on this thread.
      std::lock_guard lock(mutex_);
      stop_flag_.store(true);
      woken_.notify_all();
      return 0;
    }
    case control_interrogate:
      return 0;
    default:
      return error_call_not_implemented;
  }
}

std::optional<HostError> ServiceHost::result() const { return result_; }

bool ServiceHost::stop_requested() {
  std::lock_guard lock(mutex_);
  return stop_flag_.load();
}

void ServiceHost::pause(bool long_pause) {
  std::unique_lock lock(mutex_);
  woken_.wait_for(lock,
                  long_pause ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(100),
                  [this] { return stop_flag_.load(); });
}

std::expected<void, HostError> ServiceHost::report_stopping(StatusHandle handle,
                                                            base::async::Watch<bool>& stop,
                                                            NodeThread& node) {
  std::optional<HostError> report_failure;
  if (auto reported = parts_.manager->set_status(handle, stopping_report()); !reported)
    report_failure = HostError::wrap(steps::report_stopping, reported.error());
  stop.set(true);
  auto ended = node.joined();
  if (node.panicked) return ended;
  if (report_failure) return std::unexpected(*report_failure);
  return ended;
}

void ServiceHost::service_main() {
  ServiceManager& manager = *parts_.manager;
  auto registered = manager.register_handler(
      service_name, [this](std::uint32_t control) { return control_handler(control); });
  if (!registered) return;  // nothing can be reported
  const StatusHandle handle = *registered;

  auto run = [&]() -> std::expected<void, HostError> {
    auto program = parts_.system->program_path();
    if (!program) return std::unexpected(HostError::wrap(steps::find_executable, program.error()));
    const auto [length, windows] = parts_.system->windows_directory();
    if (length == 0 || length >= 260)
      return std::unexpected(HostError::wrap(steps::find_winlogon, texts::no_system_directory));
    const std::filesystem::path winlogon = windows / "System32" / "winlogon.exe";

    auto event = parts_.system->create_event(node_ready_event_name, node_ready_sddl);
    if (!event) return std::unexpected(HostError::wrap(steps::create_ready_event, event.error()));

    base::async::Watch<bool> stop(false);
    NodeThread node;
    NodeThreadInputs inputs{parts_.link, *event, stop.subscribe()};
    try {
      node.thread = std::thread([&node, body = parts_.node, inputs = std::move(inputs)]() mutable {
        name_this_thread(node_thread_name);
        try {
          node.outcome = body(std::move(inputs));
        } catch (...) {
          node.panicked = true;
        }
        node.finished.store(true);
      });
    } catch (const std::system_error& e) {
      return std::unexpected(HostError::wrap(steps::start_node_thread, e.what()));
    }

    if (auto reported = manager.set_status(handle, running_report()); !reported) {
      // The Node must not outlive the service's last report: stop it and wait for it first.
      stop.set(true);
      (void)node.joined();
      return std::unexpected(HostError::wrap(steps::report_running, reported.error()));
    }

    SessionHelperSupervisor supervisor;
    supervisor.program = *program;
    supervisor.winlogon = winlogon;
    supervisor.link = parts_.helpers ? parts_.helpers : session_link_slot(parts_.link);
    supervisor.sessions = parts_.sessions;
    supervisor.processes = parts_.processes;
    while (true) {
      if (stop_requested()) return report_stopping(handle, stop, node);
      if (node.finished.load()) {
        auto ended = node.joined();
        if (!ended) return ended;
        return std::unexpected(HostError::own(texts::node_stopped));
      }
      pause(supervise_session_helper(supervisor));
    }
    // Leaving the scope drops the supervisor (its job ends the helper), then the event and the
    // stop signal.
  };

  auto ended = run();
  std::uint32_t exit_code = 0;
  if (!ended) {
    result_ = ended.error();
    base::log::error(host_target, texts::service_stopped,
                     {base::log::field("error", ended.error().text())});
    exit_code = exit_code_of(ended.error()).value_or(error_gen_failure);
  }
  (void)manager.set_status(handle, stopped_report(exit_code));
}

std::expected<void, HostError> dispatch_service(HostParts parts) {
  auto manager = parts.manager;
  ServiceHost host(std::move(parts));
  auto dispatched = manager->run_dispatcher(service_name, [&host] { host.service_main(); });
  if (!dispatched)
    return std::unexpected(
        HostError{std::string(), dispatched.error().text, dispatched.error().code});
  return {};
}

}  // namespace quillmere::service::windows_host
