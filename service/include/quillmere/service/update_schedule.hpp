#pragma once
// The update task: when to ask the update service, the query on the pool for blocking work, the
// outcome recorded in the update store, and one notice per new version through the desktop.
//
// A check falls due 86,400 s after the last successful one (at once when there is none, or when
// it lies after now because the clock was set back), and 3,600 s after a failure until a check
// succeeds. The retry time lives in memory only.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillmere/platform/desktop.hpp"
#include "quillmere/service/update_check.hpp"
#include "quillmere/service/update_store.hpp"

namespace quillmere::mesh {
class Replica;
}

namespace quillmere::service::update_check {

inline constexpr std::chrono::seconds check_interval{86'400};
inline constexpr std::chrono::seconds retry_delay{3'600};

inline constexpr std::string_view schedule_target = "quillmere_core::update_check::schedule";

namespace texts {
inline constexpr std::string_view succeeded = "the update check succeeded";
inline constexpr std::string_view failed = "the update check failed; trying again later";
inline constexpr std::string_view notice_not_saved = "could not save the notified update version";
inline constexpr std::string_view notice_refused = "the desktop did not accept the update notice";
inline constexpr std::string_view not_configured =
    "no update service is configured; updates are not checked";
inline constexpr std::string_view not_https =
    "the update service address is not an https address; updates are not checked";
inline constexpr std::string_view stopped = "the update task stopped";
}  // namespace texts

// The query the schedule runs (update_check::query; tests put a scripted one in its place).
using QueryFunction = std::function<QueryResult(UpdateClientSettings, std::string node_hash,
                                                std::optional<std::string> mesh_hash)>;

// What the update task works with besides the settings.
struct ScheduleParts {
  std::shared_ptr<UpdateStore> store;
  std::shared_ptr<const mesh::Replica> replica;  // the source of the Mesh hash
  std::shared_ptr<platform::Desktop> desktop;    // shows the update notices
  asio::any_io_executor blocking;                // the pool for blocking work
  QueryFunction query = update_check::query;
};

// The body of the update task: it never returns by itself, and ends when the task is aborted.
// Without a usable base address (none, or one that is not https) it logs that once and never
// queries. It also ends, logging why, when the update store's lock was left unusable.
asio::awaitable<void> run_schedule(UpdateClientSettings settings, ScheduleParts parts);

}  // namespace quillmere::service::update_check
