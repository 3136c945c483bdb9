#pragma once
// What the update check remembers across restarts, in update-check.json in the data directory and
// in one in-memory copy under the "update store" lock: this Node's node hash, when the last check
// succeeded, the update it offered, and the version the console user was last told about.
//
// The file is read leniently about presence (every key may be missing or null, other keys are
// ignored) and strictly about form (a repeated key, a value of the wrong type or anything after
// the object makes the whole file unusable, and the store then starts empty).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/base/failure.hpp"
#include "quillmere/base/record.hpp"
#include "quillmere/base/sync/named_mutex.hpp"
#include "quillmere/service/update_clock.hpp"

namespace quillmere::service {

// The update the last successful check offered; also what the Configurator is offered.
struct AvailableUpdate {
  std::string version;
  std::string release_notes;
  std::string download_url;
  friend bool operator==(const AvailableUpdate&, const AvailableUpdate&) = default;
};
constexpr auto describe(base::record::Tag<AvailableUpdate>) {
  return base::record::fields<AvailableUpdate>(
             "AvailableUpdate", base::record::required("version", &AvailableUpdate::version),
             base::record::defaulted("release_notes", &AvailableUpdate::release_notes),
             base::record::required("download_url", &AvailableUpdate::download_url))
      .object_only();
}

// The content of update-check.json.
struct Saved {
  std::optional<std::string> node_hash;     // a random version-4 UUID, sent as `dhash`
  std::optional<std::uint64_t> last_check;  // seconds since the Unix epoch
  std::optional<AvailableUpdate> available;
  std::optional<std::string> notified_version;  // of the last notice the desktop accepted
  friend bool operator==(const Saved&, const Saved&) = default;
};
constexpr auto describe(base::record::Tag<Saved>) {
  return base::record::fields<Saved>(
             "Saved", base::record::optional("node_hash", &Saved::node_hash),
             base::record::optional("last_check", &Saved::last_check),
             base::record::optional("available", &Saved::available),
             base::record::optional("notified_version", &Saved::notified_version))
      .object_only();
}

// The store: the file's path and the in-memory Saved. The service state and the update task
// share one through a shared_ptr.
class UpdateStore {
 public:
  UpdateStore(std::filesystem::path path, Saved saved)
      : path_(std::move(path)), saved_("update store", std::move(saved)) {}
  UpdateStore(const UpdateStore&) = delete;
  UpdateStore& operator=(const UpdateStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  base::sync::NamedMutex<Saved>& saved() { return saved_; }

 private:
  std::filesystem::path path_;
  base::sync::NamedMutex<Saved> saved_;
};

// Every operation except load works under the "update store" lock; those that save hold it
// across the file write. A failure is either the lock, left unusable by a thread that failed
// while holding it (it stays so: the caller's task ends), or the save, with the operating
// system's text (a later save may succeed). The text is logged as it is.
namespace update_store {

enum class StoreErrorKind : std::uint8_t { Lock, Save };
using StoreError = base::KindError<StoreErrorKind, StoreErrorKind::Save>;

template <class T = void>
using Outcome = std::expected<T, StoreError>;

inline constexpr std::string_view file_name = "update-check.json";
// Larger files are not read (the file holds four short values).
inline constexpr std::uint64_t max_file_bytes = 64 * 1024;

// The file's content, or none when it is unusable.
std::optional<Saved> parse(std::string_view text);
// The pretty form: two-space indent, all four keys in order (absent ones as null), no final
// line end.
std::string to_text(const Saved& saved);

// Reads the data directory's update-check.json; a missing, unreadable or unusable file gives an
// empty Saved, silently, and is left as it is.
std::shared_ptr<UpdateStore> load(const std::filesystem::path& data_dir);

// Writes `saved` atomically and, once it is written, keeps it in memory.
[[nodiscard]] Outcome<> save(UpdateStore& store, const Saved& saved);

// The stored node hash; without one, a new one is made and saved first (memory keeps it only
// when the save succeeded).
[[nodiscard]] Outcome<std::string> node_hash(UpdateStore& store);

// The stored last check as a wall-clock time; none when there is none, or when it lies too far
// ahead to be represented.
[[nodiscard]] Outcome<std::optional<WallTime>> last_check(UpdateStore& store);

// Saves the check made at `now` (whole seconds since the epoch, 0 before it) with the update it
// offered (none clears it); memory follows only a successful save.
[[nodiscard]] Outcome<> record_check(UpdateStore& store, WallTime now,
                                     std::optional<AvailableUpdate> available);

// The available version when it deserves a notice: no notice was accepted yet, or it is newer
// than the one that was.
[[nodiscard]] Outcome<std::optional<std::string>> version_to_notify(UpdateStore& store);

// Sets the notified version in memory at once, then saves; memory keeps it even when the save
// fails.
[[nodiscard]] Outcome<> record_notified(UpdateStore& store, std::string version);

// Clears a stored available update that is not newer than `version` (this build's); a version
// that is no SemVer version counts as not newer.
[[nodiscard]] Outcome<> drop_available_not_newer(UpdateStore& store, std::string_view version);

// A copy of the available update when it is newer than `version`.
[[nodiscard]] Outcome<std::optional<AvailableUpdate>> available_newer_than(
    UpdateStore& store, std::string_view version);

}  // namespace update_store
}  // namespace quillmere::service
