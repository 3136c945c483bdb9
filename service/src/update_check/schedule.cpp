#include <curl/curl.h>

#include <memory>

#include "quillmere/base/async/blocking.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/service/update_schedule.hpp"

namespace quillmere::service::update_check {
namespace {

using Failure = std::string;

// Why the settings' base address cannot be asked, if it cannot.
std::optional<std::string_view> unusable_address(const std::string& base) {
  if (base.empty()) return texts::not_configured;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  char* scheme = nullptr;
  const bool https = url && curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
                     curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                     std::string_view(scheme) == "https";
  curl_free(scheme);
  if (!https) return texts::not_https;
  return std::nullopt;
}

std::string describe_update(const std::optional<AvailableUpdate>& available) {
  return available ? base::json::write_compact_json(*available) : "none";
}

class Schedule {
 public:
  Schedule(UpdateClientSettings settings, ScheduleParts parts)
      : settings_(std::move(settings)), parts_(std::move(parts)), clock_(*settings_.clock) {}

  asio::awaitable<void> run() {
    while (true) {
      const WallTime now = clock_.now();
      auto last = update_store::last_check(*parts_.store);
      if (!last) co_return stop(last.error().text());
      WallTime due = now;
      if (retry_) {
        due = *retry_;
      } else if (*last && **last <= now) {
        // Only a last check in the past sets the next one: one in the future (the clock was set
        // back) holds nothing off.
        due = **last + check_interval;
      }
      if (due > now) {
        co_await clock_.sleep(due - now);
        continue;
      }
      if (auto failed = co_await check(); failed) {
        base::log::warn(schedule_target, texts::failed, {base::log::field("error", *failed)});
        retry_ = clock_.now() + retry_delay;
        continue;
      }
      retry_.reset();
      if (auto stopped = co_await notice(); stopped) co_return stop(*stopped);
    }
  }

 private:
  // Checking: the node hash, the query, the comparison and the record. A failure's text, if any.
  asio::awaitable<std::optional<Failure>> check() {
    auto node_hash = update_store::node_hash(*parts_.store);
    if (!node_hash) co_return node_hash.error().text();
    std::optional<std::string> mesh_hash;
    if (parts_.replica) mesh_hash = parts_.replica->view()->mesh_hash;
    // The job and the awaitable are named values: g++ 12 destroys temporaries of a co_await
    // expression twice.
    auto job = [query = parts_.query, settings = settings_, node_hash = *node_hash,
                mesh_hash = std::move(mesh_hash)]() mutable {
      return query(std::move(settings), std::move(node_hash), std::move(mesh_hash));
    };
    auto asking = base::async::run_blocking(parts_.blocking, std::move(job));
    auto answer = co_await std::move(asking);
    if (!answer) co_return answer.error();
    if (!*answer) co_return answer->error().text();
    std::optional<AvailableUpdate> available;
    if (const auto& found = **answer; found && is_newer(found->version, settings_.version))
      available = AvailableUpdate{found->version, found->release_notes, found->download_url};
    base::log::info(schedule_target, texts::succeeded,
                    {base::log::field("update", describe_update(available))});
    if (auto recorded =
            update_store::record_check(*parts_.store, clock_.now(), std::move(available));
        !recorded)
      co_return recorded.error().text();
    co_return std::nullopt;
  }

  // Notifying, after a successful check. Only a failure of the store's lock comes back: it stops
  // the task.
  asio::awaitable<std::optional<Failure>> notice() {
    auto version = update_store::version_to_notify(*parts_.store);
    if (!version) co_return version.error().text();
    if (!*version) co_return std::nullopt;
    auto job = [desktop = parts_.desktop, notice = platform::UpdateNotice{**version}] {
      return desktop->notify_update(notice);
    };
    auto showing = base::async::run_blocking(parts_.blocking, std::move(job));
    auto shown = co_await std::move(showing);
    const std::string error = !shown ? shown.error() : !*shown ? shown->error() : "";
    if (!error.empty()) {
      // Nothing recorded: the version is offered again after the next successful check.
      base::log::debug(schedule_target, texts::notice_refused,
                       {base::log::field("version", **version), base::log::field("error", error)});
      co_return std::nullopt;
    }
    if (auto recorded = update_store::record_notified(*parts_.store, **version); !recorded)
      base::log::warn(schedule_target, texts::notice_not_saved,
                      {base::log::field("error", recorded.error().text())});
    co_return std::nullopt;
  }

  void stop(const Failure& failure) {
    base::log::error(schedule_target, texts::stopped, {base::log::field("error", failure)});
  }

  UpdateClientSettings settings_;
  ScheduleParts parts_;
  const Clock& clock_;
  std::optional<WallTime> retry_;
};

}  // namespace

asio::awaitable<void> run_schedule(UpdateClientSettings settings, ScheduleParts parts) {
  if (auto unusable = unusable_address(settings.base_address)) {
    base::log::event(
        *unusable == texts::not_configured ? base::log::Level::Info : base::log::Level::Warn,
        schedule_target, *unusable, {base::log::field("address", settings.base_address)});
    while (true) co_await settings.clock->sleep(check_interval);
  }
  Schedule schedule(std::move(settings), std::move(parts));
  co_await schedule.run();
}

}  // namespace quillmere::service::update_check
