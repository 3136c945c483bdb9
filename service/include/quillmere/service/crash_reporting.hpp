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

#include "quillmere/base/error_report.hpp"
#include "quillmere/domain/node_config.hpp"

namespace quillmere::service::crash_reporting {

inline constexpr std::string_view release = "0.1.0";

// The shared client's records and client, under the names this module has always used.
using base::error_report::Client;
using base::error_report::Dsn;
using base::error_report::Event;
using base::error_report::make_event;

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

using base::error_report::BeforeSend;
// The service's and the session helper's filter: reads the consent again for every event.
BeforeSend consent_filter(std::filesystem::path data_dir, std::string role);
// The toast helper's: the consent it was started with.
BeforeSend fixed_filter(domain::CrashReporting consent, std::string role);

// The envelope of one event of this release.
inline std::string envelope(const Event& event, const Dsn& dsn) {
  return base::error_report::envelope(event, dsn, release);
}

// The shared client's settings with this program's release, and the folder its dumps go to.
struct ClientSettings : base::error_report::ClientSettings {
  ClientSettings() { this->release = std::string(crash_reporting::release); }
  std::filesystem::path minidump_folder;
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
