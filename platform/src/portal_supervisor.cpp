#include "quillmere/platform/portal_supervisor.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <thread>

#include "quillmere/base/log.hpp"

namespace quillmere::platform {

namespace {

constexpr std::string_view log_target = "quillmere_secure_desktop";
constexpr std::chrono::seconds start_interval{1};
constexpr std::chrono::milliseconds pass_wait{200};
// An extended session answer of this size or less holds no usable record.
constexpr std::size_t least_session_info_bytes = 231;

bool equal_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

std::string_view name(SessionState s) {
  switch (s) {
    case SessionState::Active:
      return "active";
    case SessionState::Connected:
      return "connected";
    case SessionState::Other:
      break;
  }
  return "other";
}

std::string_view name(SessionLock l) {
  switch (l) {
    case SessionLock::Locked:
      return "locked";
    case SessionLock::Unlocked:
      return "unlocked";
    case SessionLock::Unknown:
      break;
  }
  return "unknown";
}

bool has_incoming(const std::vector<protocol::portal_messages::PortalLayer>& layers) {
  return std::any_of(layers.begin(), layers.end(), [](const auto& l) { return l.incoming; });
}

std::mutex error_report_mutex;
RendererErrorReport error_report;

void report_abnormal_exit(std::string_view code) {
  RendererErrorReport report;
  {
    std::lock_guard lock(error_report_mutex);
    report = error_report;
  }
  if (report) report("portal renderer exited abnormally", code);
}

}  // namespace

std::optional<SessionView> session_view(const std::optional<std::string>& input_desktop,
                                        const std::optional<SessionInfo>& info) {
  if (!input_desktop) return std::nullopt;
  const bool winlogon = equal_ascii_case(*input_desktop, "Winlogon");
  if (!winlogon && !equal_ascii_case(*input_desktop, "Default")) return std::nullopt;
  if (!info || info->size <= least_session_info_bytes || info->level != 1) return std::nullopt;
  if (winlogon) {
    if (info->state != SessionState::Active && info->state != SessionState::Connected) {
      return std::nullopt;
    }
    const bool signed_in = !info->user_name.empty();
    return SessionView{RendererDesktop::Winlogon, true, signed_in,
                       signed_in ? std::optional(info->logon_time) : std::nullopt};
  }
  if (info->state != SessionState::Active || info->user_name.empty()) return std::nullopt;
  if (info->lock == SessionLock::Unknown) return std::nullopt;
  return SessionView{RendererDesktop::Default, info->lock == SessionLock::Locked, true,
                     info->logon_time};
}

SimulatedSession::SimulatedSession()
    : desktop_("Default"),
      info_(SessionInfo{1, 1024, SessionState::Active, SessionLock::Unlocked, "user", 1}) {}

std::optional<std::string> SimulatedSession::input_desktop() {
  std::lock_guard lock(mutex_);
  return desktop_;
}

std::optional<SessionInfo> SimulatedSession::session_info() {
  std::lock_guard lock(mutex_);
  return info_;
}

void SimulatedSession::set(std::optional<std::string> desktop, std::optional<SessionInfo> info) {
  std::lock_guard lock(mutex_);
  desktop_ = std::move(desktop);
  info_ = std::move(info);
}

// ---- queue, failures, handle

bool PortalQueue::offer(PortalMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (!receiver_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(message));
  }
  ready_.notify_one();
  return true;
}

PortalQueue::Taken PortalQueue::take(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, limit, [&] { return !items_.empty() || senders_ == 0; });
  if (!items_.empty()) {
    Taken t{std::move(items_.front()), false};
    items_.pop_front();
    return t;
  }
  return {std::nullopt, senders_ == 0};
}

void PortalQueue::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void PortalQueue::remove_sender() {
  {
    std::lock_guard lock(mutex_);
    --senders_;
  }
  ready_.notify_all();
}

void PortalQueue::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_ = false;
  items_.clear();
}

void FailureList::add(PortalFailure failure) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(failure));
}

std::vector<PortalFailure> FailureList::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(items_, {});
}

SupervisorHandle::SupervisorHandle(std::shared_ptr<PortalQueue> queue,
                                   std::shared_ptr<FailureList> failures)
    : queue_(std::move(queue)), failures_(std::move(failures)) {
  queue_->add_sender();
}

SupervisorHandle::~SupervisorHandle() { queue_->remove_sender(); }

// ---- the supervisor

PortalSupervisor::PortalSupervisor(std::unique_ptr<RendererLauncher> launcher,
                                   std::shared_ptr<SessionSource> session,
                                   std::shared_ptr<FailureList> failures,
                                   SupervisorClock::time_point now)
    : launcher_(std::move(launcher)),
      session_(std::move(session)),
      failures_(std::move(failures)),
      next_start_(now) {}

PortalSupervisor::~PortalSupervisor() { end_renderer(); }

void PortalSupervisor::end_renderer() {
  if (!renderer_) return;
  renderer_->end();
  renderer_.reset();
}

void PortalSupervisor::shut_down() {
  programs_.clear();
  strips_.reset();
  end_renderer();
}

void PortalSupervisor::check_exit() {
  const auto exited = renderer_->exited();
  if (!exited) return;
  renderer_.reset();
  const std::string desktop(name(desktop_));
  if (!*exited) {
    base::log::warn(log_target, "Windows portal renderer exited",
                    {base::log::field("desktop", desktop)});
    return;
  }
  const std::uint32_t code = **exited;
  // The renderer names a program it could not compile by its exit code: 0xF in the top bits, the
  // low 28 bits of the program's revision. That program is dropped rather than sent again.
  if (code >= 0xF0000000) {
    const std::uint32_t low = code & 0x0FFFFFFF;
    const auto it = std::find_if(programs_.begin(), programs_.end(), [&](const auto& entry) {
      return (entry.second.revision & 0x0FFFFFFF) == low;
    });
    if (it == programs_.end()) return;
    failures_->add({it->first, it->second.revision, "the renderer could not load the program"});
    base::log::warn(log_target, "Windows portal renderer could not use a program",
                    {base::log::field("portal", it->first)});
    programs_.erase(it);
    return;
  }
  const std::string code_text = fmt::format("0x{:08X}", code);
  base::log::warn(log_target, "Windows portal renderer exited",
                  {base::log::field("desktop", desktop), base::log::field("exit_code", code_text)});
  if (code != 0) report_abnormal_exit(code_text);
}

void set_renderer_error_report(RendererErrorReport report) {
  std::lock_guard lock(error_report_mutex);
  error_report = std::move(report);
}

bool PortalSupervisor::write(const PortalMessage& message, bool incoming_frame) {
  const bool program = std::holds_alternative<PortalProgram>(message.value);
  auto r = renderer_->write(message);
  std::optional<std::string> error;
  if (!r) {
    error = r.error().message();
  } else if (r->full && program) {
    error = "the portal pipe is full";
  }
  if (error) {
    base::log::debug(
        log_target, "Windows portal pipe closed",
        {base::log::field("error", *error), base::log::field("desktop", name(desktop_))});
    end_renderer();
    return false;
  }
  const bool crossings =
      std::holds_alternative<std::vector<protocol::portal_messages::CrossingStrip>>(message.value);
  // A full pipe drops a Draw (the next one replaces it); strips are kept until they go out.
  if (crossings) strips_unwritten_ = r->full;
  if (incoming_frame && !r->full) {
    base::log::debug(log_target, "dispatched incoming portal frame",
                     {base::log::field("desktop", name(desktop_))});
  }
  return true;
}

void PortalSupervisor::pass(std::optional<PortalMessage> message, SupervisorClock::time_point now) {
  bool incoming_frame = false;
  bool is_draw = false;
  if (message) {
    if (auto* p = std::get_if<PortalProgram>(&message->value)) {
      programs_[p->key] = *p;
    } else if (auto* list = std::get_if<std::vector<protocol::portal_messages::CrossingStrip>>(
                   &message->value)) {
      strips_ = *list;
      strips_unwritten_ = true;
    } else if (auto* layers = std::get_if<std::vector<protocol::portal_messages::PortalLayer>>(
                   &message->value)) {
      is_draw = true;
      incoming_frame = !previous_draw_had_layer_ && has_incoming(*layers);
      previous_draw_had_layer_ = !layers->empty();
    }
  }

  const auto desktop = session_->input_desktop();
  const auto info = session_->session_info();
  const auto view = session_view(desktop, info);
  if (incoming_frame) {
    const std::string desktop_text = desktop.value_or("");
    base::log::debug(log_target, "received incoming portal frame",
                     {base::log::field("desktop", desktop_text)});
    if (!info) {
      base::log::debug(log_target, "portal session information unavailable",
                       {base::log::field("desktop", desktop_text)});
    }
    base::log::debug(log_target, "portal session for incoming flash",
                     {base::log::field("desktop", desktop_text),
                      base::log::field("session_state", info ? name(info->state) : "unknown"),
                      base::log::field("session_flags", info ? name(info->lock) : "unknown"),
                      base::log::field("signed_in", view && view->signed_in),
                      base::log::field("ready", view.has_value())});
  }
  // A renderer runs on one desktop of one session: any change of them (a lock, a sign-in, a
  // switch to Winlogon) ends it, and the next starts at once for the new one.
  if (view != previous_view_) {
    end_renderer();
    next_start_ = now;
  }
  previous_view_ = view;
  if (!view) return;

  if (renderer_) check_exit();
  if (!renderer_) {
    if (now < next_start_) return;
    // One start a second at most: a renderer that keeps failing must not be started in a loop.
    next_start_ = now + start_interval;
    desktop_ = view->desktop;
    auto launched = launcher_->launch(view->desktop);
    if (!launched) {
      base::log::warn(log_target, "could not start Windows portal renderer",
                      {base::log::field("error", launched.error().message()),
                       base::log::field("desktop", name(view->desktop))});
      return;
    }
    renderer_ = std::move(*launched);
    base::log::debug(log_target, "started Windows portal renderer",
                     {base::log::field("desktop", name(view->desktop))});
    // The new renderer gets the stored state before anything else.
    if (strips_ && !strips_->empty() && !write(PortalMessage::crossings(*strips_), false)) return;
    if (strips_ && strips_->empty()) strips_unwritten_ = false;
    for (const auto& [key, program] : programs_) {
      if (!write(PortalMessage::program(program), false)) return;
    }
    if (is_draw) write(*message, incoming_frame);
    return;
  }

  if (message) {
    if (std::holds_alternative<std::vector<protocol::portal_messages::CrossingStrip>>(
            message->value)) {
      write(PortalMessage::crossings(*strips_), false);
      return;
    }
    if (!write(*message, incoming_frame)) return;
  }
  // Strips a full pipe refused are written again until they go out.
  if (strips_unwritten_ && strips_) write(PortalMessage::crossings(*strips_), false);
}

std::expected<std::shared_ptr<SupervisorHandle>, std::error_code> start_portal_supervisor(
    std::unique_ptr<RendererLauncher> launcher, std::shared_ptr<SessionSource> session) {
  auto queue = std::make_shared<PortalQueue>(supervisor_queue_capacity);
  auto failures = std::make_shared<FailureList>();
  auto handle = std::make_shared<SupervisorHandle>(queue, failures);
  try {
    auto supervisor = std::make_shared<PortalSupervisor>(std::move(launcher), std::move(session),
                                                         failures, SupervisorClock::now());
    std::thread thread([queue, supervisor] {
      // "quillmere-portal-supervisor", within the 15 bytes a thread name may have.
      pthread_setname_np(pthread_self(), "portal-supervis");
      try {
        for (;;) {
          auto taken = queue->take(pass_wait);
          if (taken.closed) break;
          supervisor->pass(std::move(taken.message), SupervisorClock::now());
        }
      } catch (const std::exception& e) {
        base::log::error(log_target, "the portal supervisor stopped",
                         {base::log::field("error", e.what())});
      }
      queue->close_receiver();
      supervisor->shut_down();
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
  return handle;
}

}  // namespace quillmere::platform
