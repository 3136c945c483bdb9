#include "quillmere/node/previews.hpp"

#include <algorithm>
#include <utility>

#include "quillmere/domain/nearest.hpp"

namespace quillmere::node {

namespace crossings {

std::vector<protocol::portal_messages::CrossingStrip> preview_strips(
    std::string_view own_node_id, const domain::Topology& current, const std::string& screen,
    const domain::Topology& preview) {
  std::vector<protocol::portal_messages::CrossingStrip> strips;
  for (const domain::Screen& s : preview.screens) {
    if (s.node_id != own_node_id) continue;
    const domain::Screen* shown = current.screen(s.id);
    if (shown == nullptr || !shown->system) continue;
    const domain::DesktopRect& bounds = shown->system->bounds;
    for (const domain::HopSegment& segment : domain::nearest::hop_targets(preview, s.id, {})) {
      if (!segment.target) continue;
      if (s.id != screen && segment.target->target_id != screen) continue;
      const double start = std::max(segment.start, segment.target->target_start);
      const double end = std::min(segment.end, segment.target->target_end);
      if (start > end) continue;
      const bool along_x =
          segment.side == domain::Edge::Bottom || segment.side == domain::Edge::Top;
      auto to_pixels = [&](double mm) {
        return along_x ? bounds.x + (mm - s.x) / s.width * bounds.width
                       : bounds.y + (mm - s.y) / s.height * bounds.height;
      };
      strips.push_back({bounds, segment.side, to_pixels(start), to_pixels(end)});
    }
  }
  return strips;
}

}  // namespace crossings

void redraw_previews(InputSource& state) {
  if (!state.previews()) return;
  state.previews()->send_strips([&](const std::string& screen, const domain::Topology& preview) {
    return crossings::preview_strips(state.node_id(), state.topology(), screen, preview);
  });
}

void apply_local_preview(InputSource& state, const PreviewItem& update) {
  if (!state.previews()) return;
  if (update.preview) {
    state.previews()->update_preview(state.node_id(), update.connection, update.preview->screen,
                                     update.preview->topology, base::clock::Clock::now());
    state.sender().broadcast(protocol::messages::CrossingUpdate{
        update.connection, update.preview->screen, update.preview->topology});
  } else {
    state.previews()->remove_preview(state.node_id(), update.connection);
    state.sender().broadcast(protocol::messages::CrossingEnded{update.connection});
  }
  redraw_previews(state);
}

std::optional<mesh::MeshEvent> filter_member_message(InputSource& state, mesh::MeshEvent event) {
  if (const auto* gone = std::get_if<mesh::mesh_event::Disconnected>(&event)) {
    if (state.previews()) state.previews()->remove_origin(gone->node);
    redraw_previews(state);
    return event;
  }
  const auto* m = std::get_if<mesh::mesh_event::Message>(&event);
  if (m == nullptr) return event;
  if (const auto* update = m->message.get_if<protocol::messages::CrossingUpdate>()) {
    if (state.previews()) {
      state.previews()->update_preview(m->from, update->preview, update->screen, update->topology,
                                       base::clock::Clock::now());
    }
  } else if (const auto* ended = m->message.get_if<protocol::messages::CrossingEnded>()) {
    if (state.previews()) state.previews()->remove_preview(m->from, ended->preview);
  } else {
    return event;
  }
  redraw_previews(state);
  return std::nullopt;
}

void expire_previews(InputSource& state) {
  if (!state.previews()) return;
  if (state.previews()->expire(base::clock::Clock::now())) redraw_previews(state);
}

std::optional<base::clock::TimePoint> next_preview_deadline(const InputSource& state) {
  return state.previews() ? state.previews()->next_expiry() : std::nullopt;
}

void clear_previews(InputSource& state) {
  if (!state.previews()) return;
  state.previews()->clear();
  redraw_previews(state);
}

}  // namespace quillmere::node
