#pragma once
// The requests that need an unlocked session, and the look of the lock badge beside every
// control that sends one.

#include <cstdint>
#include <string_view>

#include "quillmere/configurator_kit/loc/msg.hpp"
#include "quillmere/ipc/request_table.hpp"

namespace quillmere::configurator_kit {

// The request types the service answers only on an unlocked (elevated) connection: those the
// pipe's request table marks unlocked, so that the badge and the service's gate agree.
struct ProtectedActions {
  static constexpr bool contains(ipc::RequestKind kind) { return ipc::needs_unlock(kind); }
  // True for exactly the protected request types (compared with their letter case).
  static bool contains(std::string_view request_type);
};

// What the lock badge shows: the closed lock (U+E72E) while locked, named "Unlock protected
// actions"; the open lock (U+E785) while unlocked, named "Lock protected actions".
struct LockMarkLook {
  char32_t glyph;
  Msg accessible_name;
  bool operator==(const LockMarkLook&) const = default;
};

struct LockMark {
  static LockMarkLook look(bool locked);
};

}  // namespace quillmere::configurator_kit
