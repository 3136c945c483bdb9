#pragma once
// What the service reads of a running Node while it answers the Configurator: the Input source's
// Focus, this Node's capture state, which members accept input, which are connected, the LAN
// discovery state and the last clipboard outcome; and the one write, a new layout-toggle setting.
// Each read copies the watched value and lets go of it at once, without marking anything seen,
// so it never disturbs another reader's change notices. Given no Node (none runs), every read
// answers the fixed value a stopped Node shows and the write does nothing.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/domain/node_config.hpp"
#include "quillmere/mesh/discovery.hpp"
#include "quillmere/node/clipboard_relay.hpp"
#include "quillmere/node/runtime.hpp"

namespace quillmere::node::shared_state {

// The Input source's current Focus; none without one.
std::optional<FocusSummary> read_status_record(const RunningNode* node);
// This Node's capture state ("Capture has not started." before the capture reported one).
CaptureStatus read_settings(const RunningNode* node);
// Whether this Node itself accepts input; true while no Node runs.
bool read_mode(const RunningNode* node);
// Whether the member accepts input: true unless it is among those that said they do not.
bool read_value(const RunningNode* node, std::string_view member);
// The members with a live link, in byte order; none while no Node runs.
std::set<std::string> connected_members(const RunningNode* node);
// Whether LAN discovery runs.
bool read_flag(const RunningNode* node);
// The Nodes LAN discovery found, in the order it lists them.
std::vector<mesh::DiscoveredNode> read_list(const RunningNode* node);
std::optional<domain::ClipboardOutcome> clipboard_outcome(const RunningNode* node);
// Hands the running Node new layout-toggle chords; its subscribers wake even when the value is
// the same. Without a Node nothing happens: the setting is only stored.
void replace_value(RunningNode* node, domain::LayoutToggleConfig toggle);

}  // namespace quillmere::node::shared_state
