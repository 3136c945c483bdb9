#include <limits>

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/base/random_uuid.hpp"
#include "quillmere/base/storage.hpp"
#include "quillmere/service/update_check.hpp"
#include "quillmere/service/update_store.hpp"

namespace quillmere::service::update_store {
namespace {

using Guard = base::sync::NamedMutex<Saved>::Guard;

Outcome<Guard> lock(UpdateStore& store) {
  auto guard = store.saved().lock();
  if (!guard)
    return std::unexpected(StoreError{StoreError::Kind::Lock, base::sync::text(guard.error())});
  return std::move(*guard);
}

// The file write alone; the caller holds the lock.
Outcome<> write_file(const UpdateStore& store, const Saved& saved) {
  if (auto written = base::storage::write_atomically(store.path(), to_text(saved)); !written)
    return std::unexpected(StoreError{StoreError::Kind::Save, written.error().text()});
  return {};
}

// Copy, save, and only then commit the copy to memory.
Outcome<> save_copy(UpdateStore& store, Guard& guard, Saved copy) {
  if (auto written = write_file(store, copy); !written) return written;
  *guard = std::move(copy);
  return {};
}

}  // namespace

std::optional<Saved> parse(std::string_view text) {
  auto saved = base::json::read_text<Saved>(text, base::json::Nesting::Stored);
  if (!saved) return std::nullopt;
  return std::move(*saved);
}

std::string to_text(const Saved& saved) { return base::json::write_pretty_json(saved); }

std::shared_ptr<UpdateStore> load(const std::filesystem::path& data_dir) {
  auto path = data_dir / file_name;
  Saved saved;
  // Whatever keeps the file from being used (missing, unreadable, refused, unusable) starts the
  // store empty; the next save replaces the file.
  if (auto text = base::storage::read_stored_file(path, {.max_bytes = max_file_bytes});
      text && *text)
    saved = parse(**text).value_or(Saved{});
  return std::make_shared<UpdateStore>(std::move(path), std::move(saved));
}

Outcome<> save(UpdateStore& store, const Saved& saved) {
  auto guard = lock(store);
  if (!guard) return std::unexpected(guard.error());
  return save_copy(store, *guard, saved);
}

Outcome<std::string> node_hash(UpdateStore& store) {
  auto guard = lock(store);
  if (!guard) return std::unexpected(guard.error());
  if ((*guard)->node_hash) return *(*guard)->node_hash;
  Saved copy = **guard;
  copy.node_hash = base::random_uuid::create();
  std::string hash = *copy.node_hash;
  if (auto saved = save_copy(store, *guard, std::move(copy)); !saved)
    return std::unexpected(saved.error());
  return hash;
}

Outcome<std::optional<WallTime>> last_check(UpdateStore& store) {
  auto guard = lock(store);
  if (!guard) return std::unexpected(guard.error());
  const auto seconds = (*guard)->last_check;
  if (!seconds) return std::nullopt;
  // A time beyond what the wall clock can represent counts as no check (the next one runs at
  // once and records a sound time).
  using Seconds = std::chrono::seconds;
  constexpr auto limit = std::chrono::duration_cast<Seconds>(WallTime::duration::max()).count();
  if (*seconds > static_cast<std::uint64_t>(limit)) return std::nullopt;
  return WallTime(
      std::chrono::duration_cast<WallTime::duration>(Seconds(static_cast<Seconds::rep>(*seconds))));
}

Outcome<> record_check(UpdateStore& store, WallTime now, std::optional<AvailableUpdate> available) {
  auto guard = lock(store);
  if (!guard) return std::unexpected(guard.error());
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  Saved copy = **guard;
  copy.last_check = since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
  copy.available = std::move(available);
  return save_copy(store, *guard, std::move(copy));
}

Outcome<std::optional<std::string>> version_to_notify(UpdateStore& store) {
  auto guard = lock(store);
  if (!guard) return std::unexpected(guard.error());
  const Saved& saved = **guard;
  if (!saved.available) return std::nullopt;
  if (saved.notified_version &&
      !update_check::is_newer(saved.available->version, *saved.notified_version))
    return std::nullopt;
  return saved.available->version;
}

Outcome<> record_notified(UpdateStore& store, std::string version) {
  auto guard = lock(store);
  if (!guard) return std::unexpected(guard.error());
  // Memory first: an accepted notice is not offered again in this process even when the file
  // cannot be written.
  (*guard)->notified_version = std::move(version);
  return write_file(store, **guard);
}

Outcome<> drop_available_not_newer(UpdateStore& store, std::string_view version) {
  auto guard = lock(store);
  if (!guard) return std::unexpected(guard.error());
  const auto& available = (*guard)->available;
  if (!available || update_check::is_newer(available->version, version)) return {};
  Saved copy = **guard;
  copy.available.reset();
  return save_copy(store, *guard, std::move(copy));
}

Outcome<std::optional<AvailableUpdate>> available_newer_than(UpdateStore& store,
                                                             std::string_view version) {
  std::optional<AvailableUpdate> available;
  {
    auto guard = lock(store);
    if (!guard) return std::unexpected(guard.error());
    available = (*guard)->available;
  }
  if (available && update_check::is_newer(available->version, version)) return available;
  return std::nullopt;
}

}  // namespace quillmere::service::update_store
