#include "quillmere/node/previews.hpp"

#include <algorithm>
#include <utility>

#include "quillmere/domain/nearest.hpp"
#include "quillmere/node/input_source.hpp"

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

void InputSource::redraw_previews() {
  if (!previews_) return;
  previews_->send_strips([&](const std::string& screen, const domain::Topology& preview) {
    return crossings::preview_strips(node_id_, topology_, screen, preview);
  });
}

void InputSource::apply_local_preview(const PreviewItem& update) {
  if (!previews_) return;
  if (update.preview) {
    previews_->update_preview(node_id_, update.connection, update.preview->screen,
                              update.preview->topology, base::clock::Clock::now());
    sender_.broadcast(protocol::messages::CrossingUpdate{update.connection, update.preview->screen,
                                                         update.preview->topology});
  } else {
    previews_->remove_preview(node_id_, update.connection);
    sender_.broadcast(protocol::messages::CrossingEnded{update.connection});
  }
  redraw_previews();
}

std::optional<mesh::MeshEvent> InputSource::filter_member_message(mesh::MeshEvent event) {
  if (const auto* gone = std::get_if<mesh::mesh_event::Disconnected>(&event)) {
    if (previews_) previews_->remove_origin(gone->node);
    redraw_previews();
    return event;
  }
  const auto* m = std::get_if<mesh::mesh_event::Message>(&event);
  if (m == nullptr) return event;
  if (const auto* update = m->message.get_if<protocol::messages::CrossingUpdate>()) {
    if (previews_) {
      previews_->update_preview(m->from, update->preview, update->screen, update->topology,
                                base::clock::Clock::now());
    }
  } else if (const auto* ended = m->message.get_if<protocol::messages::CrossingEnded>()) {
    if (previews_) previews_->remove_preview(m->from, ended->preview);
  } else {
    return event;
  }
  redraw_previews();
  return std::nullopt;
}

void InputSource::expire_previews() {
  if (!previews_) return;
  if (previews_->expire(base::clock::Clock::now())) redraw_previews();
}

std::optional<base::clock::TimePoint> InputSource::next_preview_deadline() const {
  return previews_ ? previews_->next_expiry() : std::nullopt;
}

void InputSource::clear_previews() {
  if (!previews_) return;
  previews_->clear();
  redraw_previews();
}

}  // namespace quillmere::node
