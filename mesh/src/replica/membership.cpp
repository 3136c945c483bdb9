// Membership of the Mesh: one Member register per Node plus the MeshHash that names the Mesh.

#include <fmt/format.h>

#include "quillmere/base/log.hpp"
#include "quillmere/base/random_uuid.hpp"
#include "quillmere/mesh/replica.hpp"

namespace quillmere::mesh {
namespace {

constexpr std::string_view target = "quillmere_core::mesh::replica::membership";

std::string short_hex(const Fingerprint& fingerprint) {
  std::string out;
  for (std::size_t i = 0; i < 6; ++i) out += fmt::format("{:02x}", fingerprint[i]);
  return out;
}

const Member* member_of(const RegisterMap& registers, std::string_view node) {
  auto it = registers.find(RegisterKey::member(std::string(node)));
  if (it == registers.end()) return nullptr;
  return it->second.value.get_if<RegisterKind::Member>();
}

RegisterWrite member_write(Member member) {
  RegisterKey key = RegisterKey::member(member.node_id);
  return {std::move(key), RegisterValue::member(std::move(member))};
}

}  // namespace

std::optional<Member> Replica::active_member(const ReplicaLock& lock, std::string_view node) {
  const Member* member = member_of(lock.registers(), node);
  if (member == nullptr || member->removed) return std::nullopt;
  return *member;
}

ReplicaResult<Member> Replica::ensure_own_member(const Fingerprint& fingerprint) {
  std::optional<Member> current;
  {
    ReplicaLock first = this->lock();
    const Member* own = member_of(first.registers(), node_id_);
    if (own != nullptr && !own->removed && own->fingerprint == fingerprint) current = *own;
    const bool has_hash = first.registers().contains(RegisterKey::of(RegisterKind::MeshHash));
    if (current && has_hash) return *current;
    // A Node listed nowhere starts a Mesh of its own, and members always come with a Mesh hash
    // (one dropped as unreadable is made anew). This is a write of its own; another writer may
    // come between it and the member below.
    if (!has_hash || !first.registers().contains(RegisterKey::member(node_id_))) {
      if (auto written = write_register(std::move(first), RegisterKey::of(RegisterKind::MeshHash),
                                        RegisterValue::mesh_hash(base::random_uuid::create()));
          !written) {
        return std::unexpected(written.error());
      }
    }
  }
  if (current) return *current;
  ReplicaLock lock = this->lock();
  const Version v = next_version(lock);
  Member member{node_id_, node_id_, fingerprint, {}, v, false, std::nullopt, std::nullopt};
  Register reg{RegisterKey::member(node_id_), RegisterValue::member(member), v};
  if (auto applied = apply_and_publish(std::move(lock), {std::move(reg)}, std::nullopt); !applied) {
    return std::unexpected(applied.error());
  }
  return member;
}

ReplicaResult<void> Replica::update_own_member(std::optional<std::string> model,
                                               std::optional<std::string> os) {
  ReplicaLock lock = this->lock();
  auto own = active_member(lock, node_id_);
  if (!own || (own->model == model && own->os == os)) return {};
  own->model = std::move(model);
  own->os = std::move(os);
  if (auto written = write_all(std::move(lock), {member_write(std::move(*own))}); !written) {
    return std::unexpected(written.error());
  }
  return {};
}

ReplicaResult<void> Replica::set_member_addresses(std::string_view node,
                                                  const base::SocketAddr& address) {
  ReplicaLock lock = this->lock();
  auto member = active_member(lock, node);
  if (!member) return {};
  if (std::find(member->addresses.begin(), member->addresses.end(), address) !=
      member->addresses.end()) {
    return {};
  }
  member->addresses = {address};
  if (auto written = write_all(std::move(lock), {member_write(std::move(*member))}); !written) {
    return std::unexpected(written.error());
  }
  return {};
}

ReplicaResult<bool> Replica::note_member_address(std::string_view node,
                                                 const base::SocketAddr& address) {
  ReplicaLock lock = this->lock();
  auto member = active_member(lock, node);
  if (!member) return false;
  if (!member->addresses.empty() && member->addresses.front() == address) return false;
  std::vector<base::SocketAddr> addresses{address};
  addresses.insert(addresses.end(), member->addresses.begin(), member->addresses.end());
  member->addresses = replica::normalise_addresses(std::move(addresses));
  return write_all(std::move(lock), {member_write(std::move(*member))});
}

ReplicaResult<Member> Replica::admit_member(std::string node, std::string display_name,
                                            std::optional<std::string> model,
                                            std::optional<std::string> os,
                                            const Fingerprint& fingerprint,
                                            std::vector<base::SocketAddr> addresses) {
  base::log::info(
      target, "admitting a member",
      {base::log::field("node", node), base::log::field("fingerprint", short_hex(fingerprint))});
  ReplicaLock lock = this->lock();
  const Version v = next_version(lock);
  Member member{std::move(node),
                std::move(display_name),
                fingerprint,
                replica::normalise_addresses(std::move(addresses)),
                v,
                false,
                std::move(model),
                std::move(os)};
  Register reg{RegisterKey::member(member.node_id), RegisterValue::member(member), v};
  if (auto applied = apply_and_publish(std::move(lock), {std::move(reg)}, std::nullopt); !applied) {
    return std::unexpected(applied.error());
  }
  return member;
}

ReplicaResult<void> Replica::join_mesh_of_member(std::string member, const Fingerprint& fingerprint,
                                                 const base::SocketAddr& address) {
  ReplicaLock lock = this->lock();
  for (const auto& [key, reg] : lock.registers()) {
    if (key.kind != RegisterKind::Member || key.id == node_id_) continue;
    const auto* other = reg.value.get_if<RegisterKind::Member>();
    if (other != nullptr && !other->removed) {
      return std::unexpected(ReplicaError{ReplicaError::Kind::AlreadyInMesh, {}});
    }
  }
  // Everything but this Node's own Member goes; the member's registers replace it. Kept aside so
  // that a failed store can put the old replica back.
  RegisterMap previous = lock.registers();
  std::erase_if(lock.registers(), [&](const auto& item) {
    return !(item.first.kind == RegisterKind::Member && item.first.id == node_id_);
  });
  const Version v = next_version(lock);
  Member admitting{member, member,       fingerprint, {address}, Version{0, member},
                   false,  std::nullopt, std::nullopt};
  Register reg{RegisterKey::member(member), RegisterValue::member(std::move(admitting)), v};
  // The deleted registers are part of this write: undo must bring them back.
  for (const auto& [key, old] : previous) {
    if (!lock.registers().contains(key)) lock.replaced_.emplace_back(key, old);
  }
  if (auto applied = apply_and_publish(std::move(lock), {std::move(reg)}, std::nullopt); !applied) {
    return std::unexpected(applied.error());
  }
  base::log::info(target, "joined the Mesh of a member", {base::log::field("member", member)});
  return {};
}

ReplicaResult<void> Replica::leave_mesh() {
  ReplicaLock lock = this->lock();
  auto own = active_member(lock, node_id_);
  if (!own) return std::unexpected(ReplicaError{ReplicaError::Kind::NotAMember, {}});
  own->removed = true;
  if (auto written = write_all(std::move(lock), {member_write(std::move(*own))}); !written) {
    return std::unexpected(written.error());
  }
  return {};
}

ReplicaResult<void> Replica::remove_member(std::string_view node) {
  if (node == node_id_) return std::unexpected(ReplicaError{ReplicaError::Kind::RemoveSelf, {}});
  ReplicaLock lock = this->lock();
  auto member = active_member(lock, node);
  if (!member) {
    return std::unexpected(ReplicaError{ReplicaError::Kind::NoSuchMember, std::string(node)});
  }
  base::log::info(target, "removing a member", {base::log::field("node", node)});
  std::vector<RegisterWrite> writes;
  for (const auto& [key, reg] : lock.registers()) {
    const auto* entry = reg.value.get_if<RegisterKind::Screen>();
    if (entry == nullptr || !(entry->active || entry->saved) || entry->screen.node_id != node)
      continue;
    writes.emplace_back(
        key, RegisterValue::screen(ScreenEntry{entry->screen, false, false, entry->order}));
  }
  member->removed = true;
  writes.push_back(member_write(std::move(*member)));
  if (auto written = write_all(std::move(lock), std::move(writes)); !written) {
    return std::unexpected(written.error());
  }
  return {};
}

ReplicaResult<void> Replica::become_own_mesh() {
  ReplicaLock lock = this->lock();
  std::optional<Member> own;
  if (const Member* m = member_of(lock.registers(), node_id_)) own = *m;

  RegisterMap previous = lock.registers();
  std::erase_if(lock.registers(), [](const auto& item) {
    return item.first.kind == RegisterKind::Member || item.first.kind == RegisterKind::MeshHash;
  });
  for (const auto& [key, old] : previous) {
    if (!lock.registers().contains(key)) lock.replaced_.emplace_back(key, old);
  }
  auto insert = [&](RegisterKey key, RegisterValue value, Version version) {
    auto it = lock.registers().find(key);
    if (it == lock.registers().end()) {
      if (std::none_of(lock.replaced_.begin(), lock.replaced_.end(),
                       [&](const auto& r) { return r.first == key; })) {
        lock.replaced_.emplace_back(key, std::nullopt);
      }
    }
    lock.registers().insert_or_assign(key, Register{key, std::move(value), std::move(version)});
  };
  insert(RegisterKey::of(RegisterKind::MeshHash),
         RegisterValue::mesh_hash(base::random_uuid::create()), next_version(lock));
  if (own) {
    const Version w = next_version(lock);
    own->removed = false;
    own->admitted = w;
    insert(RegisterKey::member(node_id_), RegisterValue::member(std::move(*own)), w);
  }
  if (!keep_local(lock)) {
    undo(lock);
    return std::unexpected(ReplicaError{ReplicaError::Kind::SaveFailed, {}});
  }
  ReplicaView view = lock.view();
  publish(std::move(lock), std::move(view));
  base::log::info(target, "this Node is now a Mesh of its own");
  return {};
}

bool Replica::is_alone() const {
  auto current = view();
  for (const Member& member : current->members) {
    if (!member.removed && member.node_id != node_id_) return false;
  }
  return true;
}

}  // namespace quillmere::mesh
