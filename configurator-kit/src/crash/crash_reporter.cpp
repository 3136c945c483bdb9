// The Configurator's crash reports: the client runs while connected and while the user agreed.

#include "quillmere/configurator_kit/crash_reporter.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <typeinfo>

#ifndef QUILLMERE_CONFIGURATOR_CRASH_DSN
#define QUILLMERE_CONFIGURATOR_CRASH_DSN ""
#endif
#ifndef QUILLMERE_PRODUCT_VERSION
#define QUILLMERE_PRODUCT_VERSION ""
#endif

namespace quillmere::configurator_kit {
namespace {

namespace report = base::error_report;

std::atomic<bool> enabled_flag{false};

// The file name of a path of either system, without its folders.
std::string file_name_only(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> text(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && text ? std::string(text.get()) : std::string(name);
}

}  // namespace

std::string_view SentryBackend::built_in_dsn() { return QUILLMERE_CONFIGURATOR_CRASH_DSN; }

void SentryBackend::start() {
  std::lock_guard lock(mutex_);
  enabled_flag.store(true);
  report::ClientSettings settings;
  settings.dsn = settings_.dsn;
  settings.release = settings_.release;
  settings.trusted_roots = settings_.trusted_roots;
  settings.before_send = &SentryBackend::scrub;
  client_ = std::make_shared<report::Client>(std::move(settings));
}

void SentryBackend::close() {
  std::shared_ptr<report::Client> closing;
  {
    std::lock_guard lock(mutex_);
    enabled_flag.store(false);
    closing = std::move(client_);
  }
  // Released outside the lock: the client sends what is pending first.
}

void SentryBackend::capture_unhandled(std::exception_ptr failure) {
  if (!enabled_flag.load() || !failure) return;
  std::shared_ptr<report::Client> client;
  {
    std::lock_guard lock(mutex_);
    client = client_;
  }
  if (!client) return;
  report::Failure described{"unknown", "", "Application.UnhandledException", false};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    described.type = demangled(typeid(e).name());
    described.value = e.what();
  } catch (...) {
  }
  report::Event event = report::make_event("fatal", described.value);
  event.failure = std::move(described);
  client->capture(std::move(event));
  // The process is about to end: the report gets two seconds to leave.
  client->flush(std::chrono::seconds(2));
}

std::optional<report::Event> SentryBackend::scrub(report::Event event) {
  if (!enabled_flag.load()) return std::nullopt;
  event.user.reset();
  event.server_name.reset();
  event.request.reset();
  event.breadcrumbs.clear();  // the client keeps none
  // File names only: a full path would carry the user's name (C:\Users\...).
  for (report::DebugImage& image : event.debug_images) {
    image.code_file = file_name_only(image.code_file);
    image.debug_file = file_name_only(image.debug_file);
  }
  return event;
}

bool SentryBackend::enabled() { return enabled_flag.load(); }

std::string SentryBackend::release() {
  const std::string_view version = QUILLMERE_PRODUCT_VERSION;
  return release_of(version.empty() ? std::nullopt : std::optional(version));
}

std::string SentryBackend::release_of(std::optional<std::string_view> product_version) {
  if (!product_version || product_version->empty()) return "unknown";
  return std::string(product_version->substr(0, product_version->find('+')));
}

void CrashReporter::update(NodeLink link, const NodeSlices& slices) {
  update(slices.node_config ? std::optional(slices.node_config->crash_reporting) : std::nullopt,
         link == NodeLink::Connected);
}

void CrashReporter::update(std::optional<CrashReportingConsent> answer, bool connected) {
  std::lock_guard lock(mutex_);
  const bool should_run = connected && allowed_ && answer == CrashReportingConsent::On;
  if (should_run == running_) return;
  running_ = should_run;
  if (should_run)
    backend_.start();
  else
    backend_.close();
}

}  // namespace quillmere::configurator_kit
