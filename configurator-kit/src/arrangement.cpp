// The Layout canvas snapshot, its stacking order and hit testing, and the page's view state.

#include "quillmere/configurator_kit/arrangement.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace quillmere::configurator_kit {

namespace {

bool is(const Text& t, std::string_view v) { return t && *t == v; }

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool inside(const Bounds& b, double x, double y) {
  return b.left <= x && x < b.right && b.top <= y && y < b.bottom;
}

// New ids first in layout order, then the stored ones that are still there, in stored order.
// Sets answer the membership questions: the canvas asks this on every pointer event and paint.
std::vector<std::string> normalised(const std::vector<std::string>& ids,
                                    const std::vector<std::string>& stored) {
  const std::unordered_set<std::string_view> present(ids.begin(), ids.end());
  std::unordered_set<std::string_view> kept_ids;
  std::vector<std::string> kept;
  for (const auto& s : stored) {
    if (present.contains(s) && kept_ids.insert(s).second) kept.push_back(s);
  }
  std::unordered_set<std::string_view> out_ids;
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (!kept_ids.contains(id) && out_ids.insert(id).second) out.push_back(id);
  }
  out.insert(out.end(), kept.begin(), kept.end());
  return out;
}

}  // namespace

// ---- layout

ArrangementLayout::ArrangementLayout(const ConfiguratorTopology& topology,
                                     const std::optional<SharedList<MemberStatus>>& members,
                                     const std::optional<ArrangementDrag>& drag)
    : revision_(topology.revision) {
  struct Entry {
    Screen screen;
    bool active;
  };
  std::vector<Entry> drawn;
  drawn.reserve(topology.screens.size());
  for (const auto& cs : topology.screens.items()) {
    Screen s = cs.screen.value_or(Screen{});
    if (drag) {
      const auto& subject = drag->subject;
      bool matches = subject.screen_id ? s.id == subject.screen_id
                                       : (subject.node_id && s.node_id == subject.node_id);
      if (matches) {
        if (drag->resize) {
          s = ScreenSizeExtensions::resized(s, drag->resize->rect);
        } else {
          s.x += drag->delta_x;
          s.y += drag->delta_y;
        }
      }
    }
    drawn.push_back({std::move(s), cs.active});
  }

  // A Topology may hold thousands of Screens and the member list thousands of members: each is
  // looked up by id in one index rather than searched for each Screen. The first entry of a Node
  // counts; a member without an id stands for Screens without one.
  std::unordered_map<std::string_view, const MemberStatus*> member_of;
  const MemberStatus* member_without_id = nullptr;
  if (members) {
    for (const auto& m : members->items()) {
      if (m.node_id) {
        member_of.try_emplace(*m.node_id, &m);
      } else if (!member_without_id) {
        member_without_id = &m;
      }
    }
  }
  auto availability = [&](const Text& node) {
    if (!members) return DeviceAvailability::Available;
    const MemberStatus* m = member_without_id;
    if (node) {
      const auto found = member_of.find(*node);
      m = found == member_of.end() ? nullptr : found->second;
    }
    if (!m) return DeviceAvailability::Offline;
    if (!m->online) return DeviceAvailability::Offline;
    return m->accepts_input ? DeviceAvailability::Available : DeviceAvailability::InputUnavailable;
  };
  auto name_of = [&](const std::string& node) -> std::string {
    const auto found = member_of.find(node);
    if (found != member_of.end()) return found->second->display_name.value_or(node);
    return node;
  };

  for (auto& e : drawn) {
    const Text& node = e.screen.node_id;
    const std::string id = node.value_or("");
    auto [at, added] = device_at_.try_emplace(id, devices_.size());
    if (added) devices_.push_back({id, name_of(id), availability(node), {}});
    auto group = devices_.begin() + static_cast<std::ptrdiff_t>(at->second);
    group->screens.push_back(e.screen.id.value_or(""));
    auto position = static_cast<std::int32_t>(group->screens.size());
    if (e.screen.id) screen_at_.try_emplace(*e.screen.id, screens_.size());
    screens_.push_back({e.screen, label_of(e.screen, position), group->availability, !e.active});
    if (e.active) {
      if (e.screen.id) active_at_.try_emplace(*e.screen.id, active_.size());
      active_.push_back(e.screen);
    }
  }
  for (const auto& d : devices_) {
    if (d.availability != DeviceAvailability::Available) unavailable_.insert(d.id);
  }
}

ScreenLabel ArrangementLayout::label_of(const Screen& s, std::int32_t position) {
  std::string name;
  if (s.system) {
    for (const auto& m : s.system->members.items()) {
      if (!m.name || m.name->empty()) continue;
      if (!name.empty()) name += " + ";
      name += *m.name;
    }
  }
  return {name.empty() ? Text{} : Text{name}, position};
}

const ArrangedScreen* ArrangementLayout::screen(std::string_view id) const {
  const auto found = screen_at_.find(id);
  return found == screen_at_.end() ? nullptr : &screens_[found->second];
}

const ArrangedDevice* ArrangementLayout::device(std::string_view node_id) const {
  const auto found = device_at_.find(node_id);
  return found == device_at_.end() ? nullptr : &devices_[found->second];
}

std::optional<Bounds> ArrangementLayout::extent() const {
  std::vector<Bounds> all;
  for (const auto& s : screens_) all.push_back(Bounds::of(s.screen));
  return Bounds::enclosing(all);
}

std::optional<Bounds> ArrangementLayout::extent_of(std::string_view node_id) const {
  std::vector<Bounds> all;
  for (const auto& s : screens_) {
    if (is(s.screen.node_id, node_id)) all.push_back(Bounds::of(s.screen));
  }
  return Bounds::enclosing(all);
}

std::optional<DragSubject> ArrangementLayout::drag_subject_for(std::string_view screen_id) const {
  const ArrangedScreen* s = screen(screen_id);
  if (!s) return std::nullopt;
  const ArrangedDevice* d = device(s->screen.node_id.value_or(""));
  if (!d || !s->screen.node_id) return std::nullopt;
  bool other_active = std::any_of(active_.begin(), active_.end(), [&](const Screen& a) {
    return a.node_id == s->screen.node_id && !is(a.id, screen_id);
  });
  if (s->is_disconnected || d->availability == DeviceAvailability::Offline || !other_active) {
    return DragSubject{d->id, {}};
  }
  return DragSubject{{}, std::string(screen_id)};
}

std::vector<CrossingRun> ArrangementLayout::crossing_runs(std::string_view screen_id) const {
  const auto found = active_at_.find(screen_id);
  if (found == active_at_.end()) return {};
  return CrossingPreview::runs_of(active_[found->second], active_, unavailable_);
}

std::vector<CrossingTarget> ArrangementLayout::crossing_targets(std::string_view screen_id) const {
  std::vector<CrossingTarget> out;
  for (const auto& run : crossing_runs(screen_id)) {
    if (!run.target) continue;
    CrossingTarget t{*run.target, run.edge};
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  return out;
}

// ---- order

std::vector<std::string> ArrangementOrder::device_ids(const ArrangementLayout& layout) const {
  std::vector<std::string> ids;
  for (const auto& d : layout.devices()) ids.push_back(d.id);
  return normalised(ids, devices);
}

std::vector<std::string> ArrangementOrder::screen_ids(const ArrangementLayout& layout) const {
  std::vector<std::string> ids;
  for (const auto& s : layout.screens()) ids.push_back(s.id().value_or(""));
  return normalised(ids, screens);
}

ArrangementOrder ArrangementOrder::raising(const std::string& screen_id,
                                           const std::string& node_id) const {
  ArrangementOrder o = *this;
  std::erase(o.devices, node_id);
  o.devices.push_back(node_id);
  std::erase(o.screens, screen_id);
  o.screens.push_back(screen_id);
  return o;
}

ArrangementOrder ArrangementOrder::raising(const std::string& node_id,
                                           const ArrangementLayout& layout) const {
  ArrangementOrder o = *this;
  std::erase(o.devices, node_id);
  o.devices.push_back(node_id);
  const ArrangedDevice* d = layout.device(node_id);
  if (!d) return o;
  std::vector<std::string> screens_out;
  for (const auto& s : screens) {
    if (!contains(d->screens, s)) screens_out.push_back(s);
  }
  for (const auto& s : screen_ids(layout)) {
    if (contains(d->screens, s)) screens_out.push_back(s);
  }
  o.screens = std::move(screens_out);
  return o;
}

ArrangementOrder ArrangementOrder::lowering(const std::string& screen_id,
                                            const ArrangementLayout& layout) const {
  ArrangementOrder o = *this;
  o.screens = {screen_id};
  for (const auto& s : screen_ids(layout)) {
    if (s != screen_id) o.screens.push_back(s);
  }
  return o;
}

std::optional<std::string> ArrangementOrder::screen_at(double x, double y,
                                                       const ArrangementLayout& layout,
                                                       const RectOf& screen_rect) const {
  auto ids = screen_ids(layout);
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    auto r = screen_rect(*it);
    if (r && inside(*r, x, y)) return *it;
  }
  return std::nullopt;
}

std::optional<ArrangementOrder::HitResult> ArrangementOrder::hit(double x, double y,
                                                                 const ArrangementLayout& layout,
                                                                 const RectOf& screen_rect,
                                                                 const RectOf& frame_rect) const {
  if (auto s = screen_at(x, y, layout, screen_rect)) return HitResult{std::move(s), {}};
  auto ids = device_ids(layout);
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    auto r = frame_rect(*it);
    if (r && inside(*r, x, y)) return HitResult{{}, *it};
  }
  return std::nullopt;
}

// ---- canvas geometry

std::optional<Bounds> ArrangementGeometry::frame_rect(const ArrangementLayout& layout,
                                                      const Viewport& v, std::string_view node_id) {
  const ArrangedDevice* d = layout.device(node_id);
  if (!d || d->screens.size() <= 1) return std::nullopt;
  auto extent = layout.extent_of(node_id);
  if (!extent) return std::nullopt;
  Bounds r = Viewport::to_view(v, *extent);
  return Bounds{r.left - frame_padding, r.top - frame_padding - frame_label,
                r.right + frame_padding, r.bottom + frame_padding};
}

Bounds ArrangementGeometry::minimap_rect(double w) { return {w - 120 - 8, 8, w - 8, 78}; }

ArrangementHit ArrangementGeometry::hit(const ArrangementLayout& layout, const Viewport& v,
                                        const ArrangementOrder& order, double w, double x,
                                        double y) {
  if (inside(minimap_rect(w), x, y)) return {{}, CanvasHit::Minimap};
  auto found = order.hit(
      x, y, layout,
      [&](const std::string& id) -> std::optional<Bounds> {
        const ArrangedScreen* s = layout.screen(id);
        if (!s) return std::nullopt;
        return Viewport::to_view(v, Bounds::of(s->screen));
      },
      [&](const std::string& id) { return frame_rect(layout, v, id); });
  if (!found) return {{}, CanvasHit::None};
  if (found->screen_id) return {found->screen_id, CanvasHit::Screen};
  return {found->node_id, CanvasHit::Frame};
}

double ArrangementGeometry::dot_step(double scale) {
  double step = 20;
  if (scale > 0 && 20 * scale < 8) {
    while (step * scale < 8) step *= 2;
  }
  return step;
}

std::optional<MinimapLayout> ArrangementGeometry::minimap(const ArrangementLayout& layout,
                                                          const Viewport& v, double w, double h) {
  Bounds box = minimap_rect(w);
  Bounds visible = Viewport::visible_rect(v, w, h);
  auto extent = layout.extent();
  Bounds world = extent ? Bounds::union_of(*extent, visible) : visible;
  if (!(world.width() > 0) || !(world.height() > 0)) return std::nullopt;
  Bounds inner{box.left + 2, box.top + 2, box.right - 2, box.bottom - 2};
  double m = std::min(inner.width() / world.width(), inner.height() / world.height());
  auto map = [&](const Bounds& b) {
    return Bounds{(b.left - world.left) * m + inner.left, (b.top - world.top) * m + inner.top,
                  (b.right - world.left) * m + inner.left, (b.bottom - world.top) * m + inner.top};
  };
  MinimapLayout out{box, {}, map(visible)};
  for (const auto& s : layout.screens())
    out.screens.push_back({map(Bounds::of(s.screen)), s.is_excluded()});
  return out;
}

// ---- canvas state

void ArrangementCanvasState::fit(const ArrangementLayout* layout) {
  if (!layout) return;
  auto extent = layout->extent();
  if (!extent || !(width > 0) || !(height > 0)) return;
  viewport = Viewport::fitting(extent, width, height, fit_margin);
  fitted = true;
}

void ArrangementCanvasState::resize(double w, double h, const ArrangementLayout* layout) {
  if (w == width && h == height) return;
  width = w;
  height = h;
  fit(layout);
}

Viewport ArrangementCanvasState::zoom_by(double factor, std::optional<double> px,
                                         std::optional<double> py) {
  viewport = Viewport::zoomed(viewport, factor, px.value_or(width / 2), py.value_or(height / 2));
  return viewport;
}

}  // namespace quillmere::configurator_kit
