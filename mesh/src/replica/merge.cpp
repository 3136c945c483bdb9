// Merging registers from other members, and the digest exchange.

#include <algorithm>
#include <set>

#include "quillmere/base/log.hpp"
#include "quillmere/mesh/replica.hpp"

namespace quillmere::mesh {
namespace {

constexpr std::string_view target = "quillmere_core::mesh::replica";

const ScreenEntry* listed_entry(const Register& reg) {
  const auto* entry = reg.value.get_if<RegisterKind::Screen>();
  return entry != nullptr && (entry->active || entry->saved) ? entry : nullptr;
}

}  // namespace

bool Replica::is_removed_member(const RegisterMap& registers, std::string_view node) {
  auto it = registers.find(RegisterKey::member(std::string(node)));
  if (it == registers.end()) return false;
  const auto* member = it->second.value.get_if<RegisterKind::Member>();
  return member != nullptr && member->removed;
}

std::size_t Replica::merge(std::string_view sender, std::vector<Register> incoming) {
  ReplicaLock lock = this->lock();
  const std::uint64_t counter_before = *lock.counter_;
  std::vector<Register> changed;
  for (Register& reg : incoming) {
    if (!reg.is_consistent()) {
      base::log::warn(
          target, "ignored an inconsistent register",
          {base::log::field("node", sender), base::log::field("key", reg.key.to_string())});
      continue;
    }
    // Every consistent register raises the counter, taken or not, so that this Node's next write
    // outranks every version it has seen.
    *lock.counter_ = std::max(*lock.counter_, reg.version.counter);
    auto stored = lock.registers().find(reg.key);
    if (stored != lock.registers().end() && stored->second.precedence() >= reg.precedence()) {
      continue;
    }
    lock.registers().insert_or_assign(reg.key, reg);
    changed.push_back(std::move(reg));
  }

  if (changed.empty()) {
    if (*lock.counter_ != counter_before) store(lock);
    return 0;
  }

  // NodeIds whose Screens may have to leave the canvas after this batch.
  std::set<std::string> named;
  for (const Register& reg : changed) {
    if (const ScreenEntry* entry = listed_entry(reg)) named.insert(entry->screen.node_id);
    if (const auto* member = reg.value.get_if<RegisterKind::Member>(); member && member->removed) {
      named.insert(member->node_id);
    }
  }
  const bool self_removed = is_removed_member(lock.registers(), node_id_);
  const std::size_t taken = changed.size();
  // A merge keeps what it took even when the file cannot be stored; the next change stores the
  // whole state again.
  (void)apply_and_publish(std::move(lock), std::move(changed), std::string(sender));

  if (self_removed) {
    base::log::warn(target, "this Node was removed from the Mesh",
                    {base::log::field("by", sender)});
    if (auto reset = become_own_mesh(); !reset) {
      base::log::warn(target, "could not become a Mesh of its own",
                      {base::log::field("error", reset.error().text())});
    }
    return taken;
  }

  ReplicaLock again = this->lock();
  std::set<std::string> removed_nodes;
  for (const std::string& node : named) {
    if (node != node_id_ && is_removed_member(again.registers(), node)) removed_nodes.insert(node);
  }
  std::vector<RegisterWrite> cleared;
  if (!removed_nodes.empty()) {
    for (const auto& [key, reg] : again.registers()) {
      const ScreenEntry* entry = listed_entry(reg);
      if (entry == nullptr || !removed_nodes.contains(entry->screen.node_id)) continue;
      cleared.emplace_back(
          key, RegisterValue::screen(ScreenEntry{entry->screen, false, false, entry->order}));
    }
  }
  if (auto written = write_all(std::move(again), std::move(cleared)); !written) {
    base::log::warn(target, "could not clear the Screens of a removed member",
                    {base::log::field("error", written.error().text())});
  }
  return taken;
}

RegisterDigest Replica::digest() {
  ReplicaLock lock = this->lock();
  RegisterDigest digest;
  digest.entries.reserve(lock.registers().size());
  for (const auto& [key, reg] : lock.registers()) {
    digest.entries.push_back(DigestEntry{key, reg.precedence()});
  }
  return digest;
}

std::vector<Register> Replica::registers_newer_than(const RegisterDigest& digest) {
  // The digest's entries in key order, by reference: a peer's digest comes in key order already,
  // so this is usually one pass without copying a key. The sort is stable, so that of a key
  // listed twice the later entry stays last and counts.
  std::vector<const DigestEntry*> theirs;
  theirs.reserve(digest.entries.size());
  for (const DigestEntry& entry : digest.entries) theirs.push_back(&entry);
  const auto by_key = [](const DigestEntry* a, const DigestEntry* b) { return a->key < b->key; };
  if (!std::ranges::is_sorted(theirs, by_key)) std::ranges::stable_sort(theirs, by_key);

  ReplicaLock lock = this->lock();
  std::vector<Register> newer;
  auto next = theirs.begin();
  for (const auto& [key, reg] : lock.registers()) {
    while (next != theirs.end() && (*next)->key < key) ++next;
    const RegisterPrecedence* known = nullptr;
    for (; next != theirs.end() && !(key < (*next)->key); ++next) known = &(*next)->precedence;
    if (known == nullptr || reg.precedence() > *known) newer.push_back(reg);
  }
  return newer;
}

}  // namespace quillmere::mesh
