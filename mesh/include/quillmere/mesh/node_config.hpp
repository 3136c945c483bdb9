#pragma once

// The Node configuration (config.json). Only what the replica needs is here so far.

#include <string>

namespace quillmere::node_config {

struct NodeConfig {
  // This Node's NodeId: the node of every Version this Node writes, and the key of its own
  // Member register.
  std::string node_id;

  friend bool operator==(const NodeConfig&, const NodeConfig&) = default;
};

}  // namespace quillmere::node_config
