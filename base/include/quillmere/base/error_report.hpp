#pragma once
// The error-reporting client that every program of the system shares: one event as the
// error-reporting service reads it, the project address (DSN), the envelope around an event, and
// a client that passes each event through a before-send filter and sends it over HTTPS, both on
// a thread of its own. Which events are sent, and what is removed from them first, is each
// program's own rule (its before-send filter). Nothing here logs: a client may start before any
// log exists.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::base::error_report {

// A module loaded in the process, as the event's debug information lists it.
struct DebugImage {
  std::string code_file;   // the module's path
  std::string debug_file;  // the path of its debug information
  bool operator==(const DebugImage&) const = default;
};

// The failure an event reports, with how it was caught.
struct Failure {
  std::string type;
  std::string value;
  std::string mechanism;  // what caught it
  bool handled = true;
  bool operator==(const Failure&) const = default;
};

// One event as the client sends it.
struct Event {
  std::string event_id;   // 32 lower-case hex digits
  std::string timestamp;  // RFC 3339, UTC
  std::string level;      // "fatal", "error", "warning", "info"
  std::string message;
  std::optional<Failure> failure;
  std::optional<std::string> server_name;
  std::optional<std::string> user;     // the user's id
  std::optional<std::string> request;  // the request's address
  std::vector<std::string> breadcrumbs;
  std::map<std::string, std::string> extra;
  std::map<std::string, std::string> tags;
  std::vector<DebugImage> debug_images;
  bool operator==(const Event&) const = default;
};

// A new event of this level and message, with a fresh id and the current time.
Event make_event(std::string_view level, std::string_view message);

// The error-reporting address: https://{32-hex public key}@{host}/{numeric project id}.
struct Dsn {
  std::string scheme;
  std::string public_key;
  std::string host;  // with the port, when one is given
  std::string project_id;
  static std::optional<Dsn> parse(std::string_view text);
  // {scheme}://{host}/api/{project}/envelope/
  std::string envelope_address() const;
  // The X-Sentry-Auth header's value, naming the client's version.
  std::string auth_header(std::string_view client_version) const;
};

// The envelope of one event of this release: a header line, the item's header line and the
// event as JSON.
std::string envelope(const Event& event, const Dsn& dsn, std::string_view release);

// What decides, per event, whether it leaves the process: the event to send, or none to drop it.
using BeforeSend = std::function<std::optional<Event>(Event)>;

struct ClientSettings {
  std::string dsn;  // empty or unreadable: events are dropped
  std::string release = "unknown";
  BeforeSend before_send;
  std::optional<std::filesystem::path> trusted_roots;  // none: the system's
  std::chrono::milliseconds timeout{10'000};
};

// The client: a thread of its own passes each captured event through the before-send filter,
// just before sending it, and sends what the filter keeps, one HTTPS request each.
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

}  // namespace quillmere::base::error_report
