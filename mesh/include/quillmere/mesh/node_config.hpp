#pragma once

// The Node configuration (config.json). Only what the replica and the Node runtime need is here
// so far.

#include <optional>
#include <string>

#include "quillmere/base/record.hpp"
#include "quillmere/domain/layout.hpp"

namespace quillmere::node_config {

struct NodeConfig {
  // This Node's NodeId: the node of every Version this Node writes, and the key of its own
  // Member register.
  std::string node_id;

  friend bool operator==(const NodeConfig&, const NodeConfig&) = default;
};

// The chord that switches the keyboard layout on the Focus Node instead of being typed there.
struct LayoutToggleConfig {
  // The chord the user chose; none when the user chose none.
  std::optional<Chord> override_chord;
  // The chord in force: the override when one is set, else Space with the Windows key. Derived
  // by whoever changes the override, never chosen directly.
  std::optional<Chord> effective;

  friend bool operator==(const LayoutToggleConfig&, const LayoutToggleConfig&) = default;
};
// In config.json: an absent key is none.
constexpr auto describe(record::Tag<LayoutToggleConfig>) {
  return record::fields<LayoutToggleConfig>(
      "LayoutToggleConfig", record::optional("override_chord", &LayoutToggleConfig::override_chord),
      record::optional("effective", &LayoutToggleConfig::effective));
}

}  // namespace quillmere::node_config
