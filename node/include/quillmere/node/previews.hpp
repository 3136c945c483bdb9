#pragma once
// Crossing previews on the input-source side: while a Configurator arranges Screens, its Node
// shares the previewed arrangement with every member, and every Node draws on its own displays
// the stretches of edge where the Screen being arranged would meet its neighbours. A preview
// lives 3 s unless renewed; the last one to go leaves one empty strip list. The input-source
// state keeps the previews and applies these rules to them (InputSource's preview members).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/domain/layout.hpp"
#include "quillmere/protocol/portal_messages.hpp"

namespace quillmere::node {

namespace crossings {
// The strips of this Node's displays where the previewed Screen meets its neighbours in the
// previewed Topology; display bounds come from the current Topology.
std::vector<protocol::portal_messages::CrossingStrip> preview_strips(
    std::string_view own_node_id, const domain::Topology& current, const std::string& screen,
    const domain::Topology& preview);
}  // namespace crossings

}  // namespace quillmere::node
