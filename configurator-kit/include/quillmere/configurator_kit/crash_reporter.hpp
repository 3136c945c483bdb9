#pragma once
// The Configurator's own crash reports: the error-reporting client runs exactly while the
// Configurator is connected to its service and the Node's configuration says the user agreed
// ("on"); every report loses what names the user, the computer or its folders before it leaves.

#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/base/error_report.hpp"
#include "quillmere/configurator_kit/settings_records.hpp"
#include "quillmere/configurator_kit/status_records.hpp"

namespace quillmere::configurator_kit {

// What CrashReporter starts and closes.
class CrashBackend {
 public:
  virtual ~CrashBackend() = default;
  virtual void start() = 0;
  virtual void close() = 0;
};

// The error-reporting client of the Configurator process.
class SentryBackend final : public CrashBackend {
 public:
  struct Settings {
    // The Configurator's own project address, a setting of the build; empty sends nothing.
    std::string dsn = std::string(built_in_dsn());
    std::string release = SentryBackend::release();
    std::optional<std::filesystem::path> trusted_roots;  // none: the system's
  };

  SentryBackend() : SentryBackend(Settings{}) {}
  explicit SentryBackend(Settings settings) : settings_(std::move(settings)) {}
  ~SentryBackend() override { close(); }
  SentryBackend(const SentryBackend&) = delete;
  SentryBackend& operator=(const SentryBackend&) = delete;

  // Sets the process-wide enabled flag and starts the client.
  void start() override;
  // Clears the flag and closes the client (it sends what is pending, waiting at most 2 s).
  void close() override;

  // Reports a failure nobody handled (the application ends right after): nothing while the
  // client is closed or for no failure; else it is sent as not handled, waiting up to 2 s.
  void capture_unhandled(std::exception_ptr failure);

  // The before-send rule: drops every event while the flag is clear (so a report captured just
  // before close is not sent); else removes the user, the computer name and the request, and
  // reduces each loaded module's code and debug file to its file name.
  static std::optional<base::error_report::Event> scrub(base::error_report::Event event);

  // Whether a backend of this process is started.
  static bool enabled();

  // The product version of this program up to its first "+", or "unknown" when it has none.
  static std::string release();
  static std::string release_of(std::optional<std::string_view> product_version);

  static std::string_view built_in_dsn();

 private:
  Settings settings_;
  std::mutex mutex_;
  std::shared_ptr<base::error_report::Client> client_;
};

// Runs the backend exactly while connected, allowed and the answer is on.
class CrashReporter {
 public:
  // The main window creates its reporter with allowed = true; in demo mode nothing runs.
  explicit CrashReporter(CrashBackend& backend, bool allowed = true)
      : backend_(backend), allowed_(allowed) {}

  // On every change of the Node model, on the thread that raised it: the answer of its current
  // configuration (none while no configuration has arrived), and whether its link is connected.
  void update(NodeLink link, const NodeSlices& slices);
  void update(std::optional<CrashReportingConsent> answer, bool connected);

  bool running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

 private:
  CrashBackend& backend_;
  const bool allowed_;
  mutable std::mutex mutex_;
  bool running_ = false;
};

}  // namespace quillmere::configurator_kit
