#pragma once
// The requests that need an unlocked session, and the look of the lock badge beside every
// control that sends one.

#include <array>
#include <cstdint>
#include <string_view>

#include "quillmere/configurator_kit/loc/msg.hpp"

namespace quillmere::configurator_kit {

struct ProtectedActions {
  // The request types the service answers only on an unlocked (elevated) connection.
  static constexpr std::array<std::string_view, 11> types = {
      "SetClipboardSharing", "JoinDiscoveredNode", "SetListenAddress", "SetNetworkAccess",
      "SetLanDiscovery",     "ReloadPortals",      "RemoveMember",     "ApproveJoin",
      "RemoveNode",          "LeaveMesh",          "JoinMesh"};
  // True for exactly the eleven protected request types (compared with their letter case).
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
