#pragma once
// Crash reporting: with the user's consent only, the service, the session helper and the toast
// helper send error events to the error-reporting service and write a dump file of a fatal crash
// into a folder of their own. Every event loses the server name, the user, the request, the
// breadcrumbs and the extra data before it leaves, and carries the tags "process" and "os".
// Nothing here logs: it starts before any log exists.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/domain/node_config.hpp"

namespace quillmere::service::crash_reporting {

inline constexpr std::string_view release = "0.1.0";

// One event as the client sends it.
struct Event {
  std::string event_id;   // 32 lower-case hex digits
  std::string timestamp;  // RFC 3339, UTC
  std::string level;      // "fatal", "error", "warning", "info"
  std::string message;
  std::optional<std::string> server_name;
  std::optional<std::string> user;     // the user's id
  std::optional<std::string> request;  // the request's address
  std::vector<std::string> breadcrumbs;
  std::map<std::string, std::string> extra;
  std::map<std::string, std::string> tags;
  bool operator==(const Event&) const = default;
};

// A new event of this level and message, with a fresh id and the current time.
Event make_event(std::string_view level, std::string_view message);

// Drops the server name, the user, the request, every breadcrumb and all extra data; sets the
// tags "process" (the role) and "os" ("windows").
Event scrub(Event event, std::string_view role);

// True only when config.json in the data folder can be read and its crash_reporting is "on".
bool consent(const std::filesystem::path& data_dir);

// The toast helper's consent argument: trimmed of surrounding white space, exactly "on" or "off";
// anything else, or none, is unanswered.
domain::CrashReporting toast_consent(std::optional<std::string_view> argument);

// {data}/crashes/{role} for the service and the session helper.
std::filesystem::path minidump_folder(const std::filesystem::path& data_dir, std::string_view role);
// {LOCALAPPDATA, else the temporary folder}/Quillmere/crashes/toast.
std::filesystem::path toast_minidump_folder();

// What decides, per event, whether it leaves the process: the event to send, or none to drop it.
using BeforeSend = std::function<std::optional<Event>(Event)>;
// The service's and the session helper's filter: reads the consent again for every event.
BeforeSend consent_filter(std::filesystem::path data_dir, std::string role);
// The toast helper's: the consent it was started with.
BeforeSend fixed_filter(domain::CrashReporting consent, std::string role);

// The error-reporting address: https://{32-hex public key}@{host}/{numeric project id}.
struct Dsn {
  std::string scheme;
  std::string public_key;
  std::string host;  // with the port, when one is given
  std::string project_id;
  static std::optional<Dsn> parse(std::string_view text);
  // {scheme}://{host}/api/{project}/envelope/
  std::string envelope_address() const;
  // The X-Sentry-Auth header's value.
  std::string auth_header() const;
};

// The envelope of one event: a header line, the item's header line and the event as JSON.
std::string envelope(const Event& event, const Dsn& dsn);

struct ClientSettings {
  std::string dsn;  // empty or unreadable: events are dropped
  std::string release = std::string(crash_reporting::release);
  std::filesystem::path minidump_folder;
  BeforeSend before_send;
  std::optional<std::filesystem::path> trusted_roots;  // none: the system's
  std::chrono::milliseconds timeout{10'000};
};

// The client: events pass the before-send filter on the reporting thread and are sent by a
// thread of the client's own, one HTTPS request each.
class Client {
 public:
  explicit Client(ClientSettings settings);
  // Sends what is pending (waiting at most two seconds), then stops.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void capture(Event event);
  // Waits until every event captured so far was sent or given up; false after the limit.
  bool flush(std::chrono::milliseconds limit);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// What starting the client returns: holding it keeps the client; releasing it sends what is
// pending.
class Guard {
 public:
  explicit Guard(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  ~Guard();
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&&) noexcept = default;

 private:
  std::shared_ptr<Client> client_;
};

// The service ("service") and the session helper ("session"): starts only with consent.
std::optional<Guard> init(std::string_view role, const std::filesystem::path& data_dir);
// The toast helper: starts only when its consent argument is on.
std::optional<Guard> init_toast(std::string_view role, const std::filesystem::path& folder,
                                std::optional<std::string_view> consent);

// True once the client was configured in this process.
bool active();

// Sends a message event, with these tags beside the usual ones, through the process's client,
// when one runs.
void capture_message(std::string_view level, std::string_view message,
                     std::map<std::string, std::string> tags = {});

// Writes a dump file into the folder when the process dies of a fatal signal or exception, then
// lets it die as it would have.
void install_dump_writer(const std::filesystem::path& folder);

}  // namespace quillmere::service::crash_reporting
