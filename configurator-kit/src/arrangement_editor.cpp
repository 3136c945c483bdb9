// The drag or resize in progress on the Layout canvas and the one request a finished one sends.

#include "quillmere/configurator_kit/arrangement_editor.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>

#include "quillmere/base/clock.hpp"

namespace quillmere::configurator_kit {

namespace {

constexpr const char* log_target = "quillmere::configurator_kit::arrangement";

const Screen* find_screen(const ConfiguratorTopology& t, const std::string& id) {
  for (const auto& cs : t.screens.items()) {
    if (cs.screen && cs.screen->id == id) return &*cs.screen;
  }
  return nullptr;
}

bool node_has_screen(const ConfiguratorTopology& t, const std::string& node) {
  for (const auto& cs : t.screens.items()) {
    if (cs.screen && cs.screen->node_id == node) return true;
  }
  return false;
}

}  // namespace

// ---- commands

std::optional<ArrangementRequest> ArrangementCommands::request_for(const ConfiguratorTopology& t,
                                                                   const ArrangementDrag& drag) {
  const auto& subject = drag.subject;
  if (drag.resize) {
    if (!subject.screen_id || !find_screen(t, *subject.screen_id)) return std::nullopt;
    const Bounds& r = drag.resize->rect;
    if (r == drag.resize->start) return std::nullopt;
    return ipc::ScreenResize{*subject.screen_id, {r.left, r.top}, {r.width(), r.height()}};
  }
  // A snap that brings the pointer's move back to where it began leaves a rounding residue of
  // about 1e-14 mm: that is no move.
  constexpr double no_move_mm = 1e-9;
  if (std::abs(drag.delta_x) < no_move_mm && std::abs(drag.delta_y) < no_move_mm)
    return std::nullopt;
  if (subject.node_id) {
    if (!node_has_screen(t, *subject.node_id)) return std::nullopt;
    return ipc::request::MoveNode{*subject.node_id, {drag.delta_x, drag.delta_y}};
  }
  if (!subject.screen_id) return std::nullopt;
  const Screen* s = find_screen(t, *subject.screen_id);
  if (!s) return std::nullopt;
  return ipc::ScreenMove{*subject.screen_id, {s->x + drag.delta_x, s->y + drag.delta_y}};
}

asio::awaitable<std::optional<IpcFailure>> ArrangementCommands::send_async(
    ArrangementStore& store, ConfiguratorTopology topology, ArrangementDrag drag) {
  auto request = request_for(topology, drag);
  if (!request) co_return std::nullopt;
  if (auto* r = std::get_if<ipc::ScreenResize>(&*request)) {
    auto sending = store.resize_screen_async(std::move(*r));
    co_return co_await std::move(sending);
  }
  if (auto* m = std::get_if<ipc::request::MoveNode>(&*request)) {
    auto sending = store.move_node_async(std::move(*m));
    co_return co_await std::move(sending);
  }
  auto sending = store.arrange_screen_async(std::get<ipc::ScreenMove>(std::move(*request)));
  co_return co_await std::move(sending);
}

// ---- editor

ArrangementEditor::ArrangementEditor(ArrangementStore& store, asio::any_io_executor executor,
                                     std::chrono::nanoseconds settle_delay)
    : store_(store), executor_(std::move(executor)), settle_delay_(settle_delay) {}

ArrangementEditor::~ArrangementEditor() {
  for (const auto& t : settles_) t.abort();
}

void ArrangementEditor::on_changed(std::function<void()> handler) {
  std::lock_guard g(lock_);
  changed_.push_back(std::move(handler));
}

void ArrangementEditor::raise_changed() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard g(lock_);
    handlers = changed_;
  }
  for (const auto& h : handlers) h();
}

std::optional<IpcFailure> ArrangementEditor::failure() const {
  std::lock_guard g(lock_);
  return failure_;
}

FailedAction ArrangementEditor::failed_action() const {
  std::lock_guard g(lock_);
  return failed_action_;
}

std::uint64_t ArrangementEditor::failure_serial() const {
  std::lock_guard g(lock_);
  return failure_serial_;
}

std::optional<DragSubject> ArrangementEditor::subject() const {
  std::lock_guard g(lock_);
  if (!current_) return std::nullopt;
  return current_->subject;
}

std::optional<std::string> ArrangementEditor::resizing_screen() const {
  std::lock_guard g(lock_);
  if (!current_ || !current_->resize) return std::nullopt;
  return current_->subject.screen_id;
}

std::optional<ArrangementEditor::Released> ArrangementEditor::released() const {
  std::lock_guard g(lock_);
  return released_;
}

std::optional<ArrangementLayout> ArrangementEditor::layout() const {
  auto topology = store_.topology();
  if (!topology) return std::nullopt;
  std::optional<ArrangementDrag> shown;
  {
    std::lock_guard g(lock_);
    if (current_) {
      shown = current_;
    } else if (released_ && released_->revision == topology->revision) {
      // Dropped, and the Node's new topology not here yet: shown where it was dropped, so that
      // it does not jump back meanwhile.
      shown = released_->drag;
    }
  }
  return ArrangementLayout(*topology, store_.members(), shown);
}

void ArrangementEditor::begin(const DragSubject& subject) {
  {
    std::lock_guard g(lock_);
    ++release_counter_;
    released_.reset();
    failure_.reset();
    ++failure_serial_;
    failed_action_ = FailedAction::Arrange;
    current_ = ArrangementDrag{subject, 0, 0, std::nullopt};
  }
  raise_changed();
}

bool ArrangementEditor::begin_resize(const std::string& screen_id, ResizeCorner corner) {
  auto topology = store_.topology();
  if (!topology) return false;
  const Screen* s = find_screen(*topology, screen_id);
  if (!s) return false;
  auto aspect = ScreenSizeExtensions::pixel_aspect(*s);
  if (!aspect) return false;
  Bounds start = Bounds::of(*s);
  begin(DragSubject{{}, screen_id});
  {
    std::lock_guard g(lock_);
    current_->resize = ArrangementResize{corner, start, *aspect, start};
  }
  raise_changed();
  return true;
}

void ArrangementEditor::move(double dx, double dy, double scale,
                             const std::optional<Bounds>& clamp) {
  auto topology = store_.topology();
  if (!topology) return;
  {
    std::lock_guard g(lock_);
    if (!current_) return;
    const auto& subject = current_->subject;
    std::vector<Bounds> moving;
    std::vector<Bounds> others;
    for (const auto& cs : topology->screens.items()) {
      if (!cs.screen) continue;
      const Screen& s = *cs.screen;
      bool named = subject.screen_id ? s.id == subject.screen_id
                                     : (subject.node_id && s.node_id == subject.node_id);
      if (named) {
        moving.push_back(Bounds::offset(Bounds::of(s), dx, dy));
      } else {
        others.push_back(Bounds::of(s));
      }
    }
    double threshold = scale > 0 ? snap_dips / scale : 0;
    domain::Point snap = EdgeSnap::offset(moving, others, threshold);
    double total_x = dx + snap.x;
    double total_y = dy + snap.y;
    if (clamp && scale > 0 && !moving.empty()) {
      Bounds group = Bounds::offset(*Bounds::enclosing(moving), snap.x, snap.y);
      domain::Point c = DragClamp::correction(group, *clamp, clamp_dips / scale);
      total_x += c.x;
      total_y += c.y;
    }
    current_->delta_x = total_x;
    current_->delta_y = total_y;
  }
  raise_changed();
}

void ArrangementEditor::resize(double x, double y, double scale) {
  auto topology = store_.topology();
  if (!topology) return;
  {
    std::lock_guard g(lock_);
    if (!current_ || !current_->resize || !current_->subject.screen_id) return;
    const std::string& id = *current_->subject.screen_id;
    std::vector<Bounds> others;
    if (scale > 0) {
      for (const auto& cs : topology->screens.items()) {
        if (cs.screen && cs.screen->id != id) others.push_back(Bounds::of(*cs.screen));
      }
    }
    double threshold = scale > 0 ? snap_dips / scale : 0;
    current_->resize = current_->resize->dragged({x, y}, others, threshold);
  }
  raise_changed();
}

asio::awaitable<void> ArrangementEditor::end_async() {
  std::int64_t token = 0;
  ArrangementDrag drag;
  ConfiguratorTopology topology;
  {
    std::lock_guard g(lock_);
    auto current = store_.topology();
    if (!current_ || !current) co_return;
    topology = std::move(*current);
    drag = std::move(*current_);
    current_.reset();
    if (ArrangementCommands::saves(topology, drag)) {
      token = ++release_counter_;
      released_ = Released{drag, topology.revision, token};
    }
  }
  raise_changed();
  if (token == 0) co_return;

  auto sending = ArrangementCommands::send_async(store_, topology, drag);
  auto failure = co_await std::move(sending);
  bool failed = failure.has_value();
  if (failed) {
    std::lock_guard g(lock_);
    if (released_ && released_->token == token) released_.reset();
    failure_ = std::move(failure);
    ++failure_serial_;
    // The failure is this drag's, whatever a forget or reset set meanwhile.
    failed_action_ = FailedAction::Arrange;
  }
  raise_changed();
  if (!failed) {
    std::lock_guard g(lock_);
    std::erase_if(settles_, [](const base::async::Task& t) { return t.finished(); });
    settles_.push_back(base::async::spawn(executor_, log_target, settle_async(token)));
  }
}

asio::awaitable<void> ArrangementEditor::settle_async(std::int64_t token) {
  base::clock::Timer timer(executor_);
  timer.expires_after(settle_delay_);
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // aborted: the editor is going away
  bool cleared = false;
  {
    std::lock_guard g(lock_);
    if (released_ && released_->token == token) {
      released_.reset();
      cleared = true;
    }
  }
  if (cleared) raise_changed();
}

void ArrangementEditor::cancel() {
  {
    std::lock_guard g(lock_);
    current_.reset();
  }
  raise_changed();
}

asio::awaitable<void> ArrangementEditor::forget_async(std::string screen_id) {
  {
    std::lock_guard g(lock_);
    failure_.reset();
    ++failure_serial_;
  }
  auto sending = store_.forget_screen_async(std::move(screen_id));
  auto failure = co_await std::move(sending);
  {
    std::lock_guard g(lock_);
    failed_action_ = FailedAction::Forget;
    failure_ = std::move(failure);
    ++failure_serial_;
  }
  raise_changed();
}

asio::awaitable<void> ArrangementEditor::reset_size_async(std::string screen_id) {
  {
    std::lock_guard g(lock_);
    failure_.reset();
    ++failure_serial_;
  }
  auto sending = store_.reset_screen_size_async(std::move(screen_id));
  auto failure = co_await std::move(sending);
  {
    std::lock_guard g(lock_);
    failed_action_ = FailedAction::ResetSize;
    failure_ = std::move(failure);
    ++failure_serial_;
  }
  raise_changed();
}

// ---- pointer interaction

namespace {

double distance(double x, double y, double sx, double sy) { return std::hypot(x - sx, y - sy); }

}  // namespace

ArrangementInteraction::ArrangementInteraction(ArrangementEditor& editor,
                                               ArrangementCanvasState& canvas)
    : editor_(editor), canvas_(canvas) {}

void ArrangementInteraction::on_changed(std::function<void()> handler) {
  changed_.push_back(std::move(handler));
}

void ArrangementInteraction::raise_changed() {
  for (const auto& h : changed_) h();
}

bool ArrangementInteraction::dragging() const {
  if (!gesture_) return false;
  if (auto* p = std::get_if<Press>(&*gesture_)) return p->dragging;
  if (auto* r = std::get_if<Resize>(&*gesture_)) return r->dragging;
  return false;
}

std::optional<ResizeCorner> ArrangementInteraction::resizing_corner() const {
  if (!gesture_) return std::nullopt;
  if (auto* r = std::get_if<Resize>(&*gesture_); r && r->dragging) return r->corner;
  return std::nullopt;
}

std::optional<std::pair<std::string, ResizeCorner>> ArrangementInteraction::corner_at(
    const ArrangementLayout& layout, double x, double y) const {
  if (!canvas_.selection || !canvas_.selection->screen_id) return std::nullopt;
  const std::string& id = *canvas_.selection->screen_id;
  const ArrangedScreen* s = layout.screen(id);
  if (!s || !ScreenSizeExtensions::can_resize(s->screen)) return std::nullopt;
  Bounds box = ArrangementGeometry::minimap_rect(canvas_.width);
  if (box.left <= x && x < box.right && box.top <= y && y < box.bottom) return std::nullopt;
  Bounds r = Viewport::to_view(canvas_.viewport, Bounds::of(s->screen));
  std::optional<ResizeCorner> best;
  double best_distance = 0;
  for (ResizeCorner c : {ResizeCorner::TopLeft, ResizeCorner::TopRight, ResizeCorner::BottomLeft,
                         ResizeCorner::BottomRight}) {
    domain::Point p = ResizeCorners::point_of(c, r);
    if (std::abs(p.x - x) > corner_dips || std::abs(p.y - y) > corner_dips) continue;
    double d = distance(x, y, p.x, p.y);
    if (!best || d < best_distance) {
      best = c;
      best_distance = d;
    }
  }
  if (!best) return std::nullopt;
  return std::pair{id, *best};
}

void ArrangementInteraction::down(double x, double y) {
  gesture_.reset();
  auto layout = editor_.layout();
  if (!layout) return;
  if (auto corner = corner_at(*layout, x, y)) {
    gesture_ = Resize{corner->first, corner->second, false};
    return;
  }
  ArrangementHit hit =
      ArrangementGeometry::hit(*layout, canvas_.viewport, canvas_.order, canvas_.width, x, y);
  switch (hit.kind) {
    case CanvasHit::None:
      gesture_ = Pan{x, y, canvas_.viewport, false};
      break;
    case CanvasHit::Screen: {
      const ArrangedScreen* s = layout->screen(hit.id.value_or(""));
      if (!s) break;
      const std::string& id = *hit.id;
      bool was_selected = canvas_.selection && canvas_.selection->screen_id == id;
      canvas_.selection = ArrangementSelection{id, {}};
      canvas_.order = canvas_.order.raising(id, s->screen.node_id.value_or(""));
      gesture_ = Press{layout->drag_subject_for(id), id,    was_selected, x, y,
                       canvas_.viewport.scale,       false, false};
      break;
    }
    case CanvasHit::Frame: {
      const std::string& node = *hit.id;
      canvas_.selection = ArrangementSelection{{}, node};
      canvas_.order = canvas_.order.raising(node, *layout);
      gesture_ =
          Press{DragSubject{node, {}}, {}, false, x, y, canvas_.viewport.scale, false, false};
      break;
    }
    case CanvasHit::Minimap:
      break;
  }
  raise_changed();
}

void ArrangementInteraction::move(double x, double y) {
  if (!gesture_) return;
  if (auto* pan = std::get_if<Pan>(&*gesture_)) {
    if (!pan->moved && distance(x, y, pan->start_x, pan->start_y) >= drag_dips) pan->moved = true;
    Viewport v = pan->viewport;
    v.offset_x += x - pan->start_x;
    v.offset_y += y - pan->start_y;
    canvas_.viewport = v;
    raise_changed();
    return;
  }
  if (auto* press = std::get_if<Press>(&*gesture_)) {
    if (!press->dragging) {
      if (distance(x, y, press->start_x, press->start_y) < drag_dips) return;
      press->moved = true;
      if (!press->subject) return;
      editor_.begin(*press->subject);
      press->dragging = true;
    }
    Bounds visible = Viewport::visible_rect(canvas_.viewport, canvas_.width, canvas_.height);
    editor_.move((x - press->start_x) / press->scale, (y - press->start_y) / press->scale,
                 press->scale, visible);
    return;
  }
  auto& resize = std::get<Resize>(*gesture_);
  if (!resize.dragging) {
    if (!editor_.begin_resize(resize.screen, resize.corner)) {
      gesture_.reset();
      return;
    }
    resize.dragging = true;
  }
  domain::Point p = Viewport::to_topology(canvas_.viewport, x, y);
  editor_.resize(p.x, p.y, canvas_.viewport.scale);
}

asio::awaitable<void> ArrangementInteraction::up_async(std::function<void()> release_action) {
  bool was_dragging = dragging();
  std::optional<Gesture> ended = std::exchange(gesture_, std::nullopt);
  if (ended) click(*ended);
  if (release_action) release_action();
  if (was_dragging) {
    auto ending = editor_.end_async();
    co_await std::move(ending);
  }
}

void ArrangementInteraction::click(const Gesture& ended) {
  if (auto* pan = std::get_if<Pan>(&ended)) {
    if (!pan->moved && canvas_.selection) {
      canvas_.selection.reset();
      raise_changed();
    }
    return;
  }
  auto* press = std::get_if<Press>(&ended);
  if (!press || press->moved || !press->was_selected || !press->screen) return;
  auto layout = editor_.layout();
  if (!layout) return;
  ArrangementOrder lowered = canvas_.order.lowering(*press->screen, *layout);
  const Viewport& v = canvas_.viewport;
  auto beneath = lowered.screen_at(press->start_x, press->start_y, *layout,
                                   [&](const std::string& id) -> std::optional<Bounds> {
                                     const ArrangedScreen* s = layout->screen(id);
                                     if (!s) return std::nullopt;
                                     return Viewport::to_view(v, Bounds::of(s->screen));
                                   });
  if (!beneath || *beneath == *press->screen) return;
  canvas_.order = std::move(lowered);
  canvas_.selection = ArrangementSelection{*beneath, {}};
  raise_changed();
}

void ArrangementInteraction::cancel() {
  if (dragging()) editor_.cancel();
  gesture_.reset();
}

void ArrangementInteraction::wheel(double delta, double x, double y) {
  if (delta == 0) return;
  canvas_.zoom_by(std::exp(delta / 1200), x, y);
  raise_changed();
}

}  // namespace quillmere::configurator_kit
