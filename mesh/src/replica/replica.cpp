// The replica's core: the lock, versions, and the single exit of every write and merge.

#include "quillmere/mesh/replica.hpp"

#include <fmt/format.h>

#include <limits>

#include "quillmere/base/log.hpp"
#include "quillmere/base/sync/poisoned_lock.hpp"
#include "quillmere/mesh/replica_storage.hpp"

namespace quillmere::mesh {
namespace {

constexpr std::string_view target = "quillmere_core::mesh::replica";
constexpr std::string_view storage_target = "quillmere_core::mesh::replica::storage";

}  // namespace

std::string ReplicaError::text() const {
  switch (kind) {
    case Kind::SaveFailed:
      return "could not save the Mesh settings";
    case Kind::InvalidBounds:
      return fmt::format("Invalid bounds for Screen {}", subject);
    case Kind::InvalidHopSpeed:
      return "Invalid hop speed";
    case Kind::InvalidPortalKey:
      return "Invalid Portal key";
    case Kind::InvalidPortalSettings:
      return "Invalid Portal settings";
    case Kind::InvalidPortalChoice:
      return "Invalid Portal choice";
    case Kind::Rule:
      return subject;
    case Kind::ScreenActive:
      return "The Screen is active";
    case Kind::ScreenNotSaved:
      return "The Screen is not in the Topology";
    case Kind::AlreadyInMesh:
      return "Leave the current Mesh before joining another";
    case Kind::NotAMember:
      return "This computer is not a member of a Mesh";
    case Kind::RemoveSelf:
      return "Leave the Mesh to remove this computer";
    case Kind::NoSuchMember:
      return fmt::format("{} is not a member of this Mesh", subject);
  }
  return subject;
}

std::string text(const ReplicaError& error) { return error.text(); }

ReplicaLock::ReplicaLock(base::sync::NamedMutex<>::Guard guard, std::uint64_t* counter,
                         RegisterMap* registers)
    : guard_(std::move(guard)),
      counter_(counter),
      registers_(registers),
      counter_at_lock_(*counter) {}

Replica::Replica(std::string node_id, std::optional<std::filesystem::path> path,
                 std::uint64_t counter, RegisterMap registers)
    : node_id_(std::move(node_id)),
      path_(std::move(path)),
      counter_(counter),
      registers_(std::move(registers)),
      encoder_(std::make_unique<storage::OnDiskEncoder>()),
      view_sender_(std::make_shared<const ReplicaView>(ReplicaView::build(registers_))) {}

Replica::~Replica() = default;

std::expected<std::unique_ptr<Replica>, storage::LoadError> Replica::open(
    const std::filesystem::path& path, std::string node_id) {
  auto stored = storage::load(path);
  if (!stored) return std::unexpected(std::move(stored.error()));
  RegisterMap registers = storage::register_map(std::move(stored->registers));
  std::uint64_t counter = stored->counter;
  if (counter >= protocol::registers::version_counter_ceiling) {
    // Only a corrupted file holds such a counter: every write stamped from it would be refused
    // everywhere. The registers kept are all below the ceiling, and the counter only has to
    // stay at or above each of them.
    std::uint64_t highest = 0;
    for (const auto& [key, reg] : registers) highest = std::max(highest, reg.version.counter);
    base::log::warn(storage_target, "lowered a stored version counter above the ceiling",
                    {base::log::field("counter", counter), base::log::field("lowered_to", highest),
                     base::log::field("path", path.string())});
    counter = highest;
  }
  return std::make_unique<Replica>(std::move(node_id), path, counter, std::move(registers));
}

ReplicaLock Replica::lock() {
  auto guard = mutex_.lock();
  if (!guard) {
    // The map may be half changed: nothing may store or send it again, so every caller stops
    // here (the task that meets it ends; a request is answered with the lock's name).
    base::log::error(target, "the replica is unusable",
                     {base::log::field("error", base::sync::text(guard.error()))});
    throw base::sync::PoisonedLock(guard.error());
  }
  return ReplicaLock(std::move(*guard), &counter_, &registers_);
}

Version Replica::next_version(ReplicaLock& lock) {
  // Saturates: a counter at the top stays there instead of wrapping below every stored version.
  if (*lock.counter_ != std::numeric_limits<std::uint64_t>::max()) ++*lock.counter_;
  return Version{*lock.counter_, node_id_};
}

ReplicaResult<void> Replica::write_register(ReplicaLock lock, RegisterKey key,
                                            RegisterValue value) {
  Version version = next_version(lock);
  std::vector<Register> list;
  list.push_back(Register{std::move(key), std::move(value), std::move(version)});
  return apply_and_publish(std::move(lock), std::move(list), std::nullopt);
}

ReplicaResult<bool> Replica::write_all(ReplicaLock lock, std::vector<RegisterWrite> writes) {
  if (writes.empty()) return false;
  const Version version = next_version(lock);
  std::vector<Register> list;
  list.reserve(writes.size());
  for (auto& [key, value] : writes)
    list.push_back(Register{std::move(key), std::move(value), version});
  if (auto applied = apply_and_publish(std::move(lock), std::move(list), std::nullopt); !applied) {
    return std::unexpected(applied.error());
  }
  return true;
}

bool Replica::store(const ReplicaLock& lock) const {
  if (!path_) return true;
  const std::string& bytes = encoder_->encode(lock.counter(), lock.registers());
  if (auto written = storage::store(*path_, bytes); !written) {
    base::log::warn(storage_target, "could not save the Mesh settings",
                    {base::log::field("error", written.error().text()),
                     base::log::field("path", path_->string())});
    return false;
  }
  return true;
}

bool Replica::keep_local(const ReplicaLock& lock) const {
  // A version at the ceiling would be refused by every replica, this one's next start included.
  if (lock.counter() >= protocol::registers::version_counter_ceiling) {
    base::log::warn(storage_target, "could not save the Mesh settings",
                    {base::log::field("error", "the version counter is at its largest value")});
    return false;
  }
  return store(lock);
}

void Replica::undo(ReplicaLock& lock) {
  // Newest first, so a key touched twice ends at its oldest state.
  for (auto it = lock.replaced_.rbegin(); it != lock.replaced_.rend(); ++it) {
    if (it->second) {
      lock.registers().insert_or_assign(it->first, *it->second);
    } else {
      lock.registers().erase(it->first);
    }
  }
  lock.replaced_.clear();
  *lock.counter_ = lock.counter_at_lock_;
}

ReplicaResult<void> Replica::apply_and_publish(ReplicaLock lock, std::vector<Register> registers,
                                               std::optional<std::string> origin) {
  const bool local = !origin.has_value();
  for (const Register& reg : registers) {
    auto it = lock.registers().find(reg.key);
    if (local) {
      lock.replaced_.emplace_back(reg.key, it == lock.registers().end()
                                               ? std::nullopt
                                               : std::optional<Register>(it->second));
    }
    if (it == lock.registers().end()) {
      lock.registers().emplace(reg.key, reg);
    } else {
      it->second = reg;
    }
  }
  const bool kept = local ? keep_local(lock) : store(lock);
  if (!kept && local) {
    // A local change that cannot be kept on disk would vanish at the next start while peers
    // already had it; it is taken back and the caller learns of it.
    undo(lock);
    return std::unexpected(ReplicaError{ReplicaError::Kind::SaveFailed, {}});
  }
  auto view = std::make_shared<const ReplicaView>(lock.view());
  // The change goes out before the view, so a reader of the new view can rely on the change
  // having been handed to the connection manager. Both go out before the lock is released: a
  // writer that published after a later writer would leave an older view in place for good.
  change_sender_.send(RegisterChanges{std::move(registers), std::move(origin)});
  view_sender_.set(std::move(view));
  lock.guard_.unlock();
  return {};
}

void Replica::publish(ReplicaLock lock, ReplicaView view) {
  auto shared = std::make_shared<const ReplicaView>(std::move(view));
  view_sender_.set(std::move(shared));
  lock.guard_.unlock();
}

std::shared_ptr<const ReplicaView> Replica::view() const { return view_sender_.get(); }

base::async::WatchReceiver<std::shared_ptr<const ReplicaView>> Replica::subscribe() const {
  return view_sender_.subscribe();
}

base::async::BroadcastReceiver<RegisterChanges> Replica::subscribe_changes() const {
  return change_sender_.subscribe();
}

void caught_up::notify(base::async::Watch<std::uint64_t>& count) {
  count.modify([](std::uint64_t& value) {
    if (value != std::numeric_limits<std::uint64_t>::max()) ++value;
  });
}

}  // namespace quillmere::mesh
