#include "quillmere/service/crash_reporting.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "quillmere/base/storage.hpp"
#include "quillmere/base/utf8.hpp"
#include "quillmere/platform/portal_supervisor.hpp"
#include "quillmere/platform/windows/toast.hpp"
#include "quillmere/service/config.hpp"

#ifndef QUILLMERE_CRASH_DSN
#define QUILLMERE_CRASH_DSN ""
#endif

namespace quillmere::service::crash_reporting {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> active_flag{false};
std::mutex process_client_mutex;
std::weak_ptr<Client> process_client;

constexpr std::uint64_t max_config_bytes = 64 * 1024;

}  // namespace

// Nothing that names the computer, its user or what they did leaves with a report.
Event scrub(Event event, std::string_view role) {
  event.server_name.reset();
  event.user.reset();
  event.request.reset();
  event.breadcrumbs.clear();
  event.extra.clear();
  event.tags["process"] = std::string(role);
  event.tags["os"] = "windows";
  return event;
}

bool consent(const fs::path& data_dir) {
  auto text = base::storage::read_stored_file(data_dir / "config.json", {max_config_bytes, false});
  if (!text || !*text) return false;
  auto answer = config::read_crash_reporting(**text);
  return answer && *answer == domain::CrashReporting::on;
}

domain::CrashReporting toast_consent(std::optional<std::string_view> argument) {
  if (!argument) return domain::CrashReporting::unanswered;
  const std::string_view trimmed = base::utf8::trim_white_space(*argument);
  if (trimmed == "on") return domain::CrashReporting::on;
  if (trimmed == "off") return domain::CrashReporting::off;
  return domain::CrashReporting::unanswered;
}

fs::path minidump_folder(const fs::path& data_dir, std::string_view role) {
  return data_dir / "crashes" / role;
}

fs::path toast_minidump_folder() {
  const char* local = std::getenv("LOCALAPPDATA");
  std::error_code ec;
  const fs::path base = local && *local ? fs::path(local) : fs::temp_directory_path(ec);
  return base / "Quillmere" / "crashes" / "toast";
}

BeforeSend consent_filter(fs::path data_dir, std::string role) {
  return [data_dir = std::move(data_dir), role = std::move(role)](Event e) -> std::optional<Event> {
    // Consent withdrawn while the process runs holds for the very next event.
    if (!consent(data_dir)) return std::nullopt;
    return scrub(std::move(e), role);
  };
}

BeforeSend fixed_filter(domain::CrashReporting given, std::string role) {
  return [given, role = std::move(role)](Event e) -> std::optional<Event> {
    if (given != domain::CrashReporting::on) return std::nullopt;
    return scrub(std::move(e), role);
  };
}

Guard::~Guard() {
  if (client_) client_->flush(std::chrono::seconds(2));
}

namespace {

std::string configured_dsn() {
  if (const char* dsn = std::getenv("QUILLMERE_CRASH_DSN")) return dsn;
  return QUILLMERE_CRASH_DSN;
}

Guard start(const fs::path& folder, BeforeSend filter) {
  std::error_code ignored;
  fs::create_directories(folder, ignored);  // the client starts without its folder too
  ClientSettings settings;
  settings.dsn = configured_dsn();
  settings.minidump_folder = folder;
  settings.before_send = std::move(filter);
  auto client = std::make_shared<Client>(std::move(settings));
  install_dump_writer(folder);
  {
    std::lock_guard lock(process_client_mutex);
    process_client = client;
  }
  active_flag.store(true);
  // A toast helper this process starts is handed the consent it runs with.
  platform::windows::windows_notify::note_crash_reporting_started();
  // The renderer supervisor sits below this library; it reports through the process's client,
  // which does nothing once the guard has ended it.
  platform::set_renderer_error_report([](std::string_view message, std::string_view code) {
    capture_message("error", message, {{"exit_code", std::string(code)}});
  });
  return Guard(std::move(client));
}

}  // namespace

std::optional<Guard> init(std::string_view role, const fs::path& data_dir) {
  const fs::path folder = minidump_folder(data_dir, role);
  if (!consent(data_dir)) return std::nullopt;
  return start(folder, consent_filter(data_dir, std::string(role)));
}

std::optional<Guard> init_toast(std::string_view role, const fs::path& folder,
                                std::optional<std::string_view> given) {
  const domain::CrashReporting parsed = toast_consent(given);
  if (parsed != domain::CrashReporting::on) return std::nullopt;
  return start(folder, fixed_filter(parsed, std::string(role)));
}

bool active() { return active_flag.load(); }

void capture_message(std::string_view level, std::string_view message,
                     std::map<std::string, std::string> tags) {
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(process_client_mutex);
    client = process_client.lock();
  }
  if (!client) return;
  Event event = make_event(level, message);
  event.tags.merge(tags);
  client->capture(std::move(event));
}

}  // namespace quillmere::service::crash_reporting
