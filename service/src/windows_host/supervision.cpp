#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "quillmere/base/log.hpp"
#include "quillmere/service/session_helper.hpp"
#include "quillmere/session/pipe_stream.hpp"

namespace quillmere::service::windows_host {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

base::log::Field session_field(std::string_view name, std::uint32_t session) {
  return base::log::field(name, session);
}

// The process entry's Winlogon token when the entry passes all five tests. Any process may call
// itself winlogon.exe: only the system's own program, running as LocalSystem in this session,
// lends the helper its token.
std::optional<std::unique_ptr<Token>> winlogon_candidate(SessionSystem& sessions,
                                                         const ProcessEntry& entry,
                                                         const std::filesystem::path& winlogon,
                                                         std::uint32_t session) {
  if (entry.session != session || !ascii_equal_ignoring_case(entry.name, "winlogon.exe"))
    return std::nullopt;
  if (entry.user_is_local_system != true) return std::nullopt;
  auto image = sessions.process_image(entry.pid);
  if (!image || !ascii_equal_ignoring_case(image->string(), winlogon.string())) return std::nullopt;
  auto token = sessions.open_process_token(entry.pid);
  if (!token) return std::nullopt;
  auto facts = sessions.token_facts(**token);
  if (!facts || !facts->user_is_local_system || facts->session != session) return std::nullopt;
  auto primary = sessions.duplicate_primary(**token);
  if (!primary) return std::nullopt;
  return std::move(*primary);
}

// Whether the entry is the system's explorer.exe (Windows keeps it in the Windows folder, Wine in
// System32), running in the session.
bool system_explorer(SessionSystem& sessions, const ProcessEntry& entry,
                     const std::filesystem::path& winlogon, std::uint32_t session) {
  if (entry.session != session || !ascii_equal_ignoring_case(entry.name, "explorer.exe"))
    return false;
  auto image = sessions.process_image(entry.pid);
  if (!image) return false;
  const std::filesystem::path system32 = winlogon.parent_path();
  for (const auto& folder : {system32.parent_path(), system32}) {
    if (ascii_equal_ignoring_case(image->string(), (folder / "explorer.exe").string())) return true;
  }
  return false;
}

// The session as its processes show it: none when no process runs in it.
std::optional<SessionInfo> session_from_processes(SessionSystem& sessions,
                                                  const std::filesystem::path& winlogon,
                                                  std::uint32_t session) {
  auto entries = sessions.enumerate_processes();
  if (!entries) return std::nullopt;
  bool any = false;
  bool signed_in = false;
  for (const ProcessEntry& entry : *entries) {
    if (entry.session != session) continue;
    any = true;
    signed_in = signed_in || system_explorer(sessions, entry, winlogon, session);
  }
  if (!any) return std::nullopt;
  return SessionInfo{session_info_size, signed_in};
}

class SessionLinkSlot final : public HelperLink {
 public:
  explicit SessionLinkSlot(session::SessionLink link) : link_(std::move(link)) {}
  void attach(OwnedPipe from_helper, OwnedPipe to_helper) override {
    link_.spawn_reply_reader(session::link::pipe_input(from_helper.release()),
                             session::link::pipe_output(to_helper.release()));
  }
  void detach() override { link_.detach(); }

 private:
  session::SessionLink link_;
};

}  // namespace

std::shared_ptr<HelperLink> session_link_slot(session::SessionLink link) {
  return std::make_shared<SessionLinkSlot>(std::move(link));
}

std::expected<void, HostError> SessionHelper::terminate() {
  auto ended = process->terminate();
  if (!ended) return std::unexpected(HostError::wrap(steps::terminate_helper, ended.error()));
  return {};
}

std::expected<bool, HostError> SessionHelper::wait(std::chrono::nanoseconds duration) {
  const auto whole = duration.count() / 1'000'000;
  const auto milliseconds =
      static_cast<std::uint32_t>(std::clamp<std::int64_t>(whole, 0, 0xFFFFFFFE));
  auto waited = process->wait(milliseconds);
  if (!waited) return std::unexpected(HostError::wrap(steps::wait_helper, waited.error()));
  return *waited;
}

LaunchCommand helper_command(const std::filesystem::path& program, bool signed_in) {
  return LaunchCommand{program, fmt::format("\"{}\" {}", program.string(), helper_switch),
                       std::string(signed_in ? default_desktop : winlogon_desktop)};
}

std::expected<std::unique_ptr<Token>, HostError> find_winlogon_token(
    SessionSystem& sessions, const std::filesystem::path& winlogon, std::uint32_t session) {
  auto entries = sessions.enumerate_processes();
  if (!entries)
    return std::unexpected(HostError::wrap(steps::open_winlogon_token, entries.error()));
  for (const ProcessEntry& entry : *entries) {
    // A candidate that fails a test is skipped silently: the next entry may be the one.
    if (auto token = winlogon_candidate(sessions, entry, winlogon, session))
      return std::move(*token);
  }
  HostError missing =
      HostError::wrap(steps::open_winlogon_token, texts::winlogon_token_unavailable);
  missing.code = error_not_found;
  return std::unexpected(missing);
}

std::expected<std::unique_ptr<Token>, HostError> find_explorer_token(
    SessionSystem& sessions, const std::filesystem::path& winlogon, std::uint32_t session) {
  auto entries = sessions.enumerate_processes();
  if (!entries)
    return std::unexpected(HostError::wrap(steps::open_winlogon_token, entries.error()));
  for (const ProcessEntry& entry : *entries) {
    if (!system_explorer(sessions, entry, winlogon, session)) continue;
    auto token = sessions.open_process_token(entry.pid);
    if (!token) continue;
    auto facts = sessions.token_facts(**token);
    if (!facts || facts->session != session) continue;
    if (auto primary = sessions.duplicate_primary(**token)) return std::move(*primary);
  }
  HostError missing =
      HostError::wrap(steps::open_winlogon_token, texts::winlogon_token_unavailable);
  missing.code = error_not_found;
  return std::unexpected(missing);
}

std::expected<SessionHelper, HostError> launch_session_helper(
    SessionSystem& sessions, HelperProcesses& processes, const std::filesystem::path& program,
    const std::filesystem::path& winlogon, HelperLink& link, std::uint32_t session,
    LaunchNotes* notes) {
  auto info = sessions.query_session_info(session);
  if (!info) {
    // A system that cannot describe the session (Wine) still shows who runs in it.
    auto seen = session_from_processes(sessions, winlogon, session);
    if (!seen) return std::unexpected(HostError::wrap(steps::read_console_session, info.error()));
    if (notes == nullptr || !std::exchange(notes->session_from_processes, true)) {
      base::log::warn(
          helpers_target, "the console session's information is unavailable; its processes show it",
          {base::log::field("error", info.error().text), session_field("session", session),
           base::log::field("signed_in", seen->user_name_present)});
    }
    info = std::optional<SessionInfo>(*seen);
  }
  if (!*info || (*info)->bytes < session_info_size)
    return std::unexpected(
        HostError::wrap(steps::read_console_session, texts::no_console_session_info));
  const bool signed_in = (*info)->user_name_present;

  // Whatever is made from here on closes itself on the way out of a failure.
  auto job = processes.create_job();
  if (!job) return std::unexpected(HostError::wrap(steps::create_job, job.error()));
  auto token = find_winlogon_token(sessions, winlogon, session);
  if (!token && sessions.one_user_system()) {
    // No process runs as LocalSystem there, and none has more rights than the shell's.
    if (auto shell = find_explorer_token(sessions, winlogon, session)) {
      if (notes == nullptr || !std::exchange(notes->explorer_token, true)) {
        base::log::warn(helpers_target,
                        "every process runs as one user here; the session helper takes the "
                        "console explorer's token",
                        {session_field("session", session)});
      }
      token = std::move(*shell);
    }
  }
  if (!token) return std::unexpected(token.error());
  auto input = processes.create_pipe(true);
  if (!input) return std::unexpected(HostError::wrap(steps::create_input_pipe, input.error()));
  auto output = processes.create_pipe(false);
  if (!output) return std::unexpected(HostError::wrap(steps::create_output_pipe, output.error()));

  const LaunchCommand command = helper_command(program, signed_in);
  auto process =
      processes.create_process(**token, **job, command, input->read.get(), output->write.get());
  if (!process) return std::unexpected(HostError::wrap(steps::create_helper, process.error()));
  // The helper's ends now live in the helper; the service keeps its own two.
  input->read = OwnedPipe();
  output->write = OwnedPipe();
  link.attach(std::move(output->read), std::move(input->write));
  return SessionHelper{std::move(*job), std::move(*process), session};
}

bool supervise_session_helper(SessionHelperSupervisor& s) {
  // 1. Retired helpers: reaped once ended, told again to end otherwise.
  for (auto it = s.retired.begin(); it != s.retired.end();) {
    auto ended = it->wait(std::chrono::nanoseconds(0));
    if (ended && *ended) {
      base::log::info(helpers_target, "the old session helper ended",
                      {session_field("session", it->session)});
      it = s.retired.erase(it);
    } else {
      (void)it->terminate();
      ++it;
    }
  }

  // 2.
  const std::uint32_t console = s.sessions->active_console_session();
  const bool no_console = console == no_console_session;

  // 3. and 4.
  if (!s.helper) {
    if (no_console) return true;
  } else {
    bool replace = false;
    auto ended = s.helper->wait(std::chrono::nanoseconds(0));
    if (!ended) {
      base::log::warn(helpers_target, "could not check the session helper; replacing it",
                      {base::log::field("error", ended.error().text()),
                       session_field("session", s.helper->session)});
      replace = true;
    } else if (*ended) {
      base::log::info(helpers_target, "session helper ended",
                      {session_field("session", s.helper->session)});
      s.link->detach();
      s.helper.reset();
      return true;
    } else if (no_console || console == s.helper->session) {
      return false;
    } else {
      base::log::info(
          helpers_target, "the console moved to another session; replacing the session helper",
          {session_field("session", s.helper->session), session_field("console", console)});
      replace = true;
    }

    // 5. Replace it.
    if (replace) {
      SessionHelper old = std::move(*s.helper);
      s.helper.reset();
      s.link->detach();
      if (auto terminated = old.terminate(); !terminated) {
        base::log::info(helpers_target,
                        "Windows did not terminate the session helper; closing its job",
                        {base::log::field("error", terminated.error().text()),
                         session_field("session", old.session)});
      }
      old.job.reset();  // the job ends the helper
      auto stopped = old.wait(helper_stop_wait);
      if (stopped && *stopped) {
        base::log::info(helpers_target, "session helper ended",
                        {session_field("session", old.session)});
      } else if (stopped) {
        base::log::warn(helpers_target, "the session helper did not stop; retrying",
                        {session_field("session", old.session)});
        s.retired.push_back(std::move(old));
      } else {
        base::log::warn(helpers_target, "could not wait for the session helper; retrying",
                        {base::log::field("error", stopped.error().text()),
                         session_field("session", old.session)});
        s.retired.push_back(std::move(old));
      }
      if (no_console) return true;
    }
  }

  // 6. Start one in the console session.
  auto started = launch_session_helper(*s.sessions, *s.processes, s.program, s.winlogon, *s.link,
                                       console, &s.notes);
  if (!started) {
    const std::string error = started.error().text();
    if (s.start_failures.record(error)) {
      base::log::warn(helpers_target, "could not start the session helper; retrying",
                      {base::log::field("error", error), session_field("session", console)});
    }
    return true;
  }
  if (auto repeats = s.start_failures.clear()) {
    base::log::info(helpers_target, "the session helper starts again",
                    {base::log::field("repeats", *repeats)});
  }
  base::log::info(helpers_target, "session helper started", {session_field("session", console)});
  s.helper = std::move(*started);
  return false;
}

}  // namespace quillmere::service::windows_host
