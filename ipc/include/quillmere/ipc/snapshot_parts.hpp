#pragma once
// The parts of the picture a subscription pushes, and the marks a request leaves on the parts it
// may have changed: a subscription woken by a request compares only the marked parts, so a
// request that changes nothing (Ping, the readers) costs no comparison at all.

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillmere::ipc::server {

// The ten parts, in the order a subscription pushes them.
enum class Part : std::uint8_t {
  Status,
  Members,
  JoinRequests,
  DiscoveredNodes,
  Topology,
  MeshSettings,
  NodeConfig,
  NetworkAccess,
  PortalCatalogue,
  AvailableUpdate,
};
inline constexpr std::size_t part_count = 10;

constexpr std::size_t index_of(Part part) { return static_cast<std::size_t>(part); }

// A set of parts.
class Parts {
 public:
  constexpr Parts() = default;
  static constexpr Parts all() { return Parts(static_cast<std::uint16_t>((1u << part_count) - 1)); }

  constexpr Parts with(Part part) const {
    return Parts(static_cast<std::uint16_t>(bits_ | 1u << index_of(part)));
  }
  constexpr bool has(std::size_t index) const {
    return index < part_count && (bits_ >> index & 1u) != 0;
  }
  constexpr bool has(Part part) const { return has(index_of(part)); }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr bool operator==(const Parts&) const = default;

 private:
  explicit constexpr Parts(std::uint16_t bits) : bits_(bits) {}
  std::uint16_t bits_ = 0;
};

// One revision per part, raised by every request that may have changed that part.
struct PartMarks {
  std::array<std::uint64_t, part_count> revisions{};

  void mark(Parts parts) {
    for (std::size_t i = 0; i < part_count; ++i)
      if (parts.has(i)) ++revisions[i];
  }
  // The parts marked after `seen` was taken.
  Parts since(const PartMarks& seen) const {
    Parts out;
    for (std::size_t i = 0; i < part_count; ++i)
      if (revisions[i] != seen.revisions[i]) out = out.with(static_cast<Part>(i));
    return out;
  }
  bool operator==(const PartMarks&) const = default;
};

}  // namespace quillmere::ipc::server
