#pragma once

// The Mesh replica: this Node's copy of everything the Group shares, as a map of registers that
// every Node keeps and merges with last-writer-wins versions.
//
// One mutex, the "Mesh replica lock", guards the Lamport counter and the register map. Every
// change runs under it from the decision to the stored file and the rebuilt view; the lock is
// then released, the changed registers are broadcast (capacity 256) and only then the new
// read-only ReplicaView is published. Readers of the Group settings never take the lock: they
// read the published view.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/base/async/broadcast.hpp"
#include "quillmere/base/async/watch.hpp"
#include "quillmere/base/socket_addr.hpp"
#include "quillmere/base/sync/named_mutex.hpp"
#include "quillmere/domain/arrangement.hpp"
#include "quillmere/domain/layout.hpp"
#include "quillmere/domain/portal_settings.hpp"
#include "quillmere/mesh/replica_load_error.hpp"
#include "quillmere/protocol/registers.hpp"

namespace quillmere::mesh {

namespace storage {
class OnDiskEncoder;
}

using protocol::registers::ClipboardPolicy;
using protocol::registers::DigestEntry;
using protocol::registers::Member;
using protocol::registers::MeshSettings;
using protocol::registers::PhaseTuning;
using protocol::registers::Register;
using protocol::registers::RegisterDigest;
using protocol::registers::RegisterKey;
using protocol::registers::RegisterKind;
using protocol::registers::RegisterPrecedence;
using protocol::registers::RegisterValue;
using protocol::registers::ScreenEntry;
using protocol::registers::Version;

using RegisterMap = std::map<RegisterKey, Register>;
using Fingerprint = std::array<std::uint8_t, 32>;

// What one write or merge changed: full copies of the registers, and the member whose batch
// caused the change (absent for a change made on this Node).
struct RegisterChanges {
  std::vector<Register> registers;
  std::optional<std::string> origin;
  friend bool operator==(const RegisterChanges&, const RegisterChanges&) = default;
};

// The read-only snapshot of the Group settings, derived from the register map alone.
// Its Hop settings are the MeshSettings it derives from, as the registers hold them.
struct ReplicaView : MeshSettings {
  domain::Topology topology;  // Screens of active entries; revision: top Screen counter
  std::vector<domain::Screen> saved_screens;  // Screens of saved entries
  std::vector<Member> members;  // every Member register's value, removed ones included
  std::optional<std::string> mesh_hash;
  PhaseTuning phase_tuning;  // normalised
  domain::PortalChoice portal_choice;
  std::map<std::string, domain::PortalSettings> portals;

  friend bool operator==(const ReplicaView&, const ReplicaView&) = default;

  static ReplicaView build(const RegisterMap& registers);
  // The six Hop settings as one record.
  MeshSettings settings() const;
};

// Failures of replica operations; text() is what callers show.
struct ReplicaError {
  enum class Kind {
    SaveFailed,             // "could not save the Mesh settings"
    InvalidBounds,          // "Invalid bounds for Screen {}" (subject: the Screen id)
    InvalidHopSpeed,        // "Invalid hop speed"
    InvalidPortalKey,       // "Invalid Portal key"
    InvalidPortalSettings,  // "Invalid Portal settings"
    InvalidPortalChoice,    // "Invalid Portal choice"
    Rule,                   // a Portal, Palette or arrangement rule; subject: its display text
    ScreenActive,           // "The Screen is active"
    ScreenNotSaved,         // "The Screen is not in the Topology"
    AlreadyInMesh,          // "Leave the current Mesh before joining another"
    NotAMember,             // "This computer is not a member of a Mesh"
    RemoveSelf,             // "Leave the Mesh to remove this computer"
    NoSuchMember,           // "{} is not a member of this Mesh" (subject: the NodeId)
  };
  Kind kind;
  std::string subject;

  std::string text() const;
  friend bool operator==(const ReplicaError&, const ReplicaError&) = default;
};

template <class T>
using ReplicaResult = std::expected<T, ReplicaError>;

// A (key, value) pair that an operation wants to write.
using RegisterWrite = std::pair<RegisterKey, RegisterValue>;

class Replica;

// The held "Mesh replica lock", with access to the counter and the map. Moving it hands the
// hold on; Replica::apply_and_publish consumes it.
class ReplicaLock {
 public:
  ReplicaLock(ReplicaLock&&) noexcept = default;

  std::uint64_t counter() const { return *counter_; }
  const RegisterMap& registers() const { return *registers_; }
  RegisterMap& registers() { return *registers_; }
  // A fresh view of the locked map (it cannot be stale while the lock is held).
  ReplicaView view() const { return ReplicaView::build(*registers_); }

 private:
  friend class Replica;
  ReplicaLock(base::sync::NamedMutex<>::Guard guard, std::uint64_t* counter,
              RegisterMap* registers);

  base::sync::NamedMutex<>::Guard guard_;
  std::uint64_t* counter_;
  RegisterMap* registers_;
  // The counter and the registers as they were before this hold's local write, so that a write
  // whose file could not be stored is undone.
  std::uint64_t counter_at_lock_;
  std::vector<std::pair<RegisterKey, std::optional<Register>>> replaced_;
};

class Replica {
 public:
  static constexpr std::size_t change_capacity = 256;

  // Builds the replica and publishes its first view. An absent path keeps it in memory only.
  Replica(std::string node_id, std::optional<std::filesystem::path> path, std::uint64_t counter,
          RegisterMap registers);
  Replica(const Replica&) = delete;
  Replica& operator=(const Replica&) = delete;
  ~Replica();

  // Opens the replica from mesh.json (a missing file is an empty replica).
  [[nodiscard]] static std::expected<std::unique_ptr<Replica>, storage::LoadError> open(
      const std::filesystem::path& path, std::string node_id);

  const std::string& node_id() const { return node_id_; }
  const std::optional<std::filesystem::path>& path() const { return path_; }

  // ---- store and publication

  ReplicaLock lock();
  // Raises the counter by one (saturating) and returns {counter, node_id}.
  Version next_version(ReplicaLock& lock);
  // The local write of one register.
  [[nodiscard]] ReplicaResult<void> write_register(ReplicaLock lock, RegisterKey key,
                                                   RegisterValue value);
  // The local write of several registers under one new version; an empty list writes nothing
  // and releases the lock. True when something was written.
  [[nodiscard]] ReplicaResult<bool> write_all(ReplicaLock lock, std::vector<RegisterWrite> writes);
  // Inserts the registers, stores the file, rebuilds the view, releases the lock, broadcasts the
  // change and publishes the view. For a local write (no origin) a failed store undoes the
  // write in memory and fails with SaveFailed; nothing is published or broadcast then. For a
  // merge (an origin) a failed store is only logged.
  [[nodiscard]] ReplicaResult<void> apply_and_publish(ReplicaLock lock,
                                                      std::vector<Register> registers,
                                                      std::optional<std::string> origin);

  // The current view, without the replica lock.
  std::shared_ptr<const ReplicaView> view() const;
  // A receiver of the view channel that counts the current view as seen.
  base::async::WatchReceiver<std::shared_ptr<const ReplicaView>> subscribe() const;
  // A receiver of the changes sent from now on (capacity 256; a slow receiver learns it lagged).
  base::async::BroadcastReceiver<RegisterChanges> subscribe_changes() const;

  // ---- merge and digest

  // Merges a batch from `sender`; returns how many registers were taken.
  std::size_t merge(std::string_view sender, std::vector<Register> incoming);
  RegisterDigest digest();
  // The registers the peer of this digest is behind on: those whose key it lacks or whose
  // precedence is strictly higher than the one it holds (an equal one is not sent).
  std::vector<Register> registers_newer_than(const RegisterDigest& digest);
  // Whether the map holds a Member register for the Node id that is marked removed.
  static bool is_removed_member(const RegisterMap& registers, std::string_view node);

  // ---- membership

  [[nodiscard]] ReplicaResult<Member> ensure_own_member(const Fingerprint& fingerprint);
  [[nodiscard]] ReplicaResult<void> update_own_member(std::optional<std::string> model,
                                                      std::optional<std::string> os);
  [[nodiscard]] ReplicaResult<void> set_member_addresses(std::string_view node,
                                                         const base::SocketAddr& address);
  [[nodiscard]] ReplicaResult<bool> note_member_address(std::string_view node,
                                                        const base::SocketAddr& address);
  [[nodiscard]] ReplicaResult<Member> admit_member(std::string node, std::string display_name,
                                                   std::optional<std::string> model,
                                                   std::optional<std::string> os,
                                                   const Fingerprint& fingerprint,
                                                   std::vector<base::SocketAddr> addresses);
  [[nodiscard]] ReplicaResult<void> join_mesh_of_member(std::string member,
                                                        const Fingerprint& fingerprint,
                                                        const base::SocketAddr& address);
  [[nodiscard]] ReplicaResult<void> leave_mesh();
  [[nodiscard]] ReplicaResult<void> remove_member(std::string_view node);
  [[nodiscard]] ReplicaResult<void> become_own_mesh();
  bool is_alone() const;
  // A copy of that Node's Member when its register holds a Member that is not removed.
  static std::optional<Member> active_member(const ReplicaLock& lock, std::string_view node);

  // ---- Group settings

  domain::PortalChoice portal_choice() const;
  [[nodiscard]] ReplicaResult<bool> set_portal_choice(domain::PortalChoiceMode mode,
                                                      std::string_view portal);
  [[nodiscard]] ReplicaResult<bool> set_favourite(std::string_view portal, bool favourite);
  [[nodiscard]] ReplicaResult<bool> set_portal_style(
      std::string_view portal, const std::vector<domain::StyleSlider>& sliders,
      const std::map<std::string, double>& values);
  [[nodiscard]] ReplicaResult<bool> reset_portal_style(std::string_view portal);
  // `slots` are the Portal's declared Colour slots, `declared` its declared Palettes.
  [[nodiscard]] ReplicaResult<bool> edit_palettes(std::string_view portal,
                                                  const std::vector<std::string>& slots,
                                                  const std::vector<std::string>& declared,
                                                  const domain::PaletteEdit& edit);
  [[nodiscard]] ReplicaResult<void> forget_screen(std::string_view screen_id);
  // Seeds Screens and Hop settings the Group has never seen; never overwrites. A new Screen that
  // breaks the bounds rule fails it with "Invalid bounds for Screen {}", writing nothing.
  [[nodiscard]] ReplicaResult<void> record_own_displays(
      const std::vector<domain::Screen>& on_canvas, const std::vector<domain::Screen>& remembered,
      const std::optional<MeshSettings>& settings);

  // ---- this Node's Screens and Hop settings

  [[nodiscard]] ReplicaResult<bool> place_own_screens(std::string_view node_id);
  // After this Node joined a Mesh and caught up with its sponsor: its Screens, which it placed
  // while it was alone, move clear of the Group's when they overlap them (placed as a new default
  // Screen would be), so that the pointer can cross between them.
  [[nodiscard]] ReplicaResult<bool> place_joined_screens();
  // `displays`: this Node's displays as Screens, as the display reader gives them.
  [[nodiscard]] ReplicaResult<bool> record_system_arrangement(
      std::vector<domain::Screen> displays, std::string_view node_id,
      const std::optional<domain::arrangement::ScreenPlacement>& placement);
  // The speed and the four switches of `settings`; its clipboard policy is not one of them (the
  // stored one stays, set_clipboard_sharing changes it).
  [[nodiscard]] ReplicaResult<bool> set_hop_settings(const MeshSettings& settings);
  [[nodiscard]] ReplicaResult<bool> set_clipboard_sharing(bool relay, bool relay_concealed);

 private:
  // Writes mesh.json from the locked state; false (after the warning) when it failed.
  bool store(const ReplicaLock& lock) const;
  // Stores a local write, unless its version reached the counter's ceiling: such a version is
  // refused by every replica, so the write would be dropped by the members and at the next start.
  bool keep_local(const ReplicaLock& lock) const;
  void undo(ReplicaLock& lock);
  [[nodiscard]] ReplicaResult<bool> write_screens(ReplicaLock lock,
                                                  const domain::Topology& topology,
                                                  const std::vector<domain::Screen>& saved);
  [[nodiscard]] ReplicaResult<bool> edit_portal(
      std::string_view portal,
      const std::function<ReplicaResult<void>(domain::PortalSettings&)>& edit);
  [[nodiscard]] ReplicaResult<bool> write_choice(ReplicaLock lock,
                                                 const domain::PortalChoice& current,
                                                 const domain::PortalChoice& wanted);
  // Publishes without a broadcast (the membership reset).
  void publish(ReplicaLock lock, ReplicaView view);

  const std::string node_id_;
  const std::optional<std::filesystem::path> path_;
  base::sync::NamedMutex<> mutex_{"Mesh replica lock"};
  std::uint64_t counter_;
  RegisterMap registers_;
  // The stored file's text per register, kept between stores; guarded by the lock like the map.
  std::unique_ptr<storage::OnDiskEncoder> encoder_;
  base::async::Watch<std::shared_ptr<const ReplicaView>> view_sender_;
  base::async::Broadcast<RegisterChanges> change_sender_{change_capacity};
};

namespace caught_up {

// Raises the count by one under the cell's own lock and wakes every receiver (the connection
// manager's "caught up with a member" counters).
void notify(base::async::Watch<std::uint64_t>& count);

}  // namespace caught_up

namespace replica {

// The id of the first Screen of the Topology, then of the saved list, that breaks the bounds
// rule (`Screen::has_valid_bounds`).
std::optional<std::string> first_invalid_screen(const std::vector<domain::Screen>& on_canvas,
                                                const std::vector<domain::Screen>& saved);

// The Screen registers to write so the map shows `wanted` on the canvas and remembers `kept`:
// only entries whose value differs, then the no-longer-listed entries with both flags cleared.
std::vector<RegisterWrite> screen_registers_for_displays(const RegisterMap& registers,
                                                         const std::vector<domain::Screen>& wanted,
                                                         const std::vector<domain::Screen>& kept);

// The six registers of the Hop settings, in register order, the speed limited to its range.
std::vector<RegisterWrite> hop_setting_registers(const MeshSettings& settings);
// Those of the six whose field differs from `current` (all six without it).
std::vector<RegisterWrite> changed_hop_setting_registers(const std::optional<MeshSettings>& current,
                                                         const MeshSettings& wanted);

// Pairwise equal names (bytes) and colours, for lists of equal length.
bool user_palettes_equal(const std::vector<domain::UserPalette>& a,
                         const std::vector<domain::UserPalette>& b);

// The settings of a Portal that has no register yet.
domain::PortalSettings default_portal_settings();

// Keeps the entries in order, drops repeats, keeps at most 4.
std::vector<base::SocketAddr> normalise_addresses(std::vector<base::SocketAddr> addresses);

}  // namespace replica
}  // namespace quillmere::mesh
