#pragma once
// Crossing previews on the input-source side: while a Configurator arranges Screens, its Node
// shares the previewed arrangement with every member, and every Node draws on its own displays
// the stretches of edge where the Screen being arranged would meet its neighbours. A preview
// lives 3 s unless renewed; the last one to go leaves one empty strip list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/domain/layout.hpp"
#include "quillmere/mesh/connections.hpp"
#include "quillmere/node/coordination.hpp"
#include "quillmere/protocol/portal_messages.hpp"

namespace quillmere::node {

namespace crossings {
// The strips of this Node's displays where the previewed Screen meets its neighbours in the
// previewed Topology; display bounds come from the current Topology.
std::vector<protocol::portal_messages::CrossingStrip> preview_strips(
    std::string_view own_node_id, const domain::Topology& current, const std::string& screen,
    const domain::Topology& preview);
}  // namespace crossings

// Stores or ends this Node's own preview, tells every member and redraws.
void apply_local_preview(InputSource& state, const PreviewItem& update);
// Takes the crossing messages of members (consumed: none comes back) and drops the previews of a
// member that left; every other event comes back unchanged.
std::optional<mesh::MeshEvent> filter_member_message(InputSource& state, mesh::MeshEvent event);
// Removes the previews whose deadline has come and redraws.
void expire_previews(InputSource& state);
// Sends the strips of every stored preview against the current Topology.
void redraw_previews(InputSource& state);
std::optional<base::clock::TimePoint> next_preview_deadline(const InputSource& state);
// Drops every preview; one empty strip list goes out when strips were shown.
void clear_previews(InputSource& state);

}  // namespace quillmere::node
