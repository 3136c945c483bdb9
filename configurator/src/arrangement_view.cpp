// The Layout canvas page: draws the kit's arrangement as tiles and forwards the pointer to its
// editor.

#include "arrangement_view.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <set>
#include <thread>
#include <unordered_map>

#include "node_model.hpp"
#include "page_actions.hpp"
#include "quillmere/base/async/run_on.hpp"
#include "quillmere/configurator/main_window.hpp"
#include "quillmere/configurator_kit/store.hpp"
#include "style_table.hpp"

namespace quillmere::configurator {

namespace {

constexpr const char* log_target = "quillmere::configurator::arrangement";

const kit::Loc& loc() { return kit::Loc::current(); }
QString msg_text(kit::Msg id) { return QString::fromUtf8(loc()[id]); }
QString qs(const std::string& s) { return QString::fromStdString(s); }

QRectF rect_of(const kit::Bounds& b) {
  return QRectF(b.left, b.top, std::max(0.0, b.right - b.left), std::max(0.0, b.bottom - b.top));
}

// The bounds of what a tile or shape paints, with room for its border and antialiasing.
QRect paint_bounds(const QRectF& r) { return r.toAlignedRect().adjusted(-3, -3, 3, 3); }

QRect zones_bounds(const std::vector<ZoneShape>& zones) {
  QRectF all;
  for (const auto& z : zones) all |= z.points.boundingRect();
  return all.isNull() && zones.empty() ? QRect() : paint_bounds(all);
}

// The editor's requests leave through the store on the pool, whatever thread awaits them.
class PoolArrangementStore final : public kit::ArrangementStore {
 public:
  PoolArrangementStore(kit::NodeStore& store, asio::any_io_executor pool)
      : inner_(store), pool_(std::move(pool)) {}
  std::optional<kit::ConfiguratorTopology> topology() const override { return inner_.topology(); }
  std::optional<kit::SharedList<kit::MemberStatus>> members() const override {
    return inner_.members();
  }
  asio::awaitable<std::optional<kit::IpcFailure>> arrange_screen_async(ipc::ScreenMove r) override {
    return on_pool(inner_.arrange_screen_async(std::move(r)));
  }
  asio::awaitable<std::optional<kit::IpcFailure>> move_node_async(
      ipc::request::MoveNode r) override {
    return on_pool(inner_.move_node_async(std::move(r)));
  }
  asio::awaitable<std::optional<kit::IpcFailure>> resize_screen_async(
      ipc::ScreenResize r) override {
    return on_pool(inner_.resize_screen_async(std::move(r)));
  }
  asio::awaitable<std::optional<kit::IpcFailure>> forget_screen_async(std::string s) override {
    return on_pool(inner_.forget_screen_async(std::move(s)));
  }
  asio::awaitable<std::optional<kit::IpcFailure>> reset_screen_size_async(std::string s) override {
    return on_pool(inner_.reset_screen_size_async(std::move(s)));
  }

 private:
  asio::awaitable<std::optional<kit::IpcFailure>> on_pool(
      asio::awaitable<std::optional<kit::IpcFailure>> op) {
    auto running = base::async::run_on(pool_, std::move(op));
    co_return co_await std::move(running);
  }
  kit::NodeArrangementStore inner_;
  asio::any_io_executor pool_;
};

const QBrush& white(double opacity) { return CanvasPalette::of(255, 255, 255, opacity); }
const QBrush& black(double opacity) { return CanvasPalette::of(0, 0, 0, opacity); }

}  // namespace

// ---- palette

const QBrush& CanvasPalette::backdrop() {
  static const QBrush b(backdrop_color());
  return b;
}

const QBrush& CanvasPalette::dots() {
  static const QBrush b(QColor(72, 72, 76));
  return b;
}

QColor CanvasPalette::accent_color() {
  // Qt 6.4 has no accent role of its own; the platform's accent is not readable here.
  return QColor(0, 120, 212);
}

const QBrush& CanvasPalette::accent() {
  static const QBrush b(accent_color());
  return b;
}

namespace {
std::unordered_map<std::uint64_t, QBrush>& brush_table() {
  static std::unordered_map<std::uint64_t, QBrush> table;
  return table;
}
}  // namespace

const QBrush& CanvasPalette::of(int red, int green, int blue, double opacity) {
  double o = std::isnan(opacity) ? 0 : std::clamp(opacity, 0.0, 1.0);
  // nearbyint: halves go to the even neighbour (0.5 gives 128).
  const auto alpha = static_cast<std::uint64_t>(std::nearbyint(o * 255));
  const std::uint64_t key = (alpha << 32) | (static_cast<std::uint64_t>(red & 255) << 16) |
                            (static_cast<std::uint64_t>(green & 255) << 8) |
                            static_cast<std::uint64_t>(blue & 255);
  auto& table = brush_table();
  auto it = table.find(key);
  if (it == table.end()) {
    it = table.emplace(key, QBrush(QColor(red, green, blue, static_cast<int>(alpha)))).first;
  }
  return it->second;
}

std::size_t CanvasPalette::brush_count() { return brush_table().size(); }

// ---- tiles

bool FrameTile::apply(const QString& text, bool dim, bool selected) {
  const QBrush* bg = &white(dim ? 0.02 : 0.05);
  const QBrush* b = selected ? &CanvasPalette::accent() : &white(dim ? 0.12 : 0.25);
  const double t = selected ? 2 : 1;
  const QBrush* tb = &white(dim ? 0.45 : 0.8);
  const bool changed =
      title != text || background != bg || border != b || thickness != t || title_brush != tb;
  title = text;
  background = bg;
  border = b;
  thickness = t;
  title_brush = tb;
  return changed;
}

bool ScreenTile::apply(const QString& name_text, std::optional<QString> device,
                       std::optional<QString> badge_text, bool primary, bool dim, bool dragged,
                       bool selected) {
  const QBrush* body_b = &CanvasPalette::of(59, 74, 102, dim ? 0.4 : dragged ? 0.8 : 1);
  const QBrush* border_b = selected ? &CanvasPalette::accent() : &white(dim ? 0.15 : 0.3);
  const double t = selected ? 2 : 1;
  const QBrush* text_b = &white(dim ? 0.5 : 0.9);
  const double h = std::max(0.0, rect.height());
  const bool marker_shown = primary && h > 12;
  const QBrush* marker_b = &white(dim ? 0.12 : 0.3);
  const double marker_h = std::min(5.0, 0.125 * h);
  const QString accessible = device ? *device + QStringLiteral(", ") + name_text : name_text;
  const bool changed = name != name_text || device_line != device || badge != badge_text ||
                       body != body_b || border != border_b || thickness != t || text != text_b ||
                       primary_marker != marker_shown || marker != marker_b ||
                       marker_height != marker_h;
  name = name_text;
  device_line = std::move(device);
  badge = std::move(badge_text);
  body = body_b;
  border = border_b;
  thickness = t;
  text = text_b;
  primary_marker = marker_shown;
  marker = marker_b;
  marker_height = marker_h;
  accessible_name = accessible;
  return changed;
}

void CursorCanvas::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  if (paint) paint(p, event->rect());
}

// ---- the page

ArrangementView::ArrangementView(kit::NodeStore& store, asio::any_io_executor pool, Options options,
                                 QWidget* parent)
    : QWidget(parent), store_(store), pool_(std::move(pool)), text_(loc()) {
  window_visible_ = true;
  build();
  kit::ArrangementStore* arrangement = options.arrangement;
  if (!arrangement) {
    own_arrangement_ = std::make_unique<PoolArrangementStore>(store_, pool_);
    arrangement = own_arrangement_.get();
  }
  editor_ = std::make_unique<kit::ArrangementEditor>(*arrangement, pool_, options.settle_delay);
  interaction_ = std::make_unique<kit::ArrangementInteraction>(*editor_, canvas_);
  auto sender = options.preview_sender ? std::move(options.preview_sender)
                                       : kit::CrossingPreviewPublisher::through(store_, pool_);
  publisher_ = std::make_unique<kit::CrossingPreviewPublisher>(std::move(sender));

  error_timer_.setInterval(4000);
  error_timer_.setSingleShot(true);
  connect(&error_timer_, &QTimer::timeout, this, [this] {
    error_timer_.stop();
    error_dismissed_ = true;
    render();
  });
  pump_.setInterval(5);
  connect(&pump_, &QTimer::timeout, this, [this] { pump(); });

  // The editor and its interaction raise their changes on pool threads, also while the page is
  // being destroyed on the UI thread. So neither touches the page: the render is queued to the UI
  // thread, where it runs only if the page still exists then (Qt clears the guard as the page
  // goes, on that same thread). The Node's changes come through the window's Node model.
  render_later_ = [self = QPointer<ArrangementView>(this), queued = render_queued_] {
    if (queued->exchange(true)) return;
    post_ui(self, [self, queued] {
      queued->store(false);
      self->render();
    });
  };
  editor_->on_changed(render_later_);
  interaction_->on_changed(render_later_);

  connect(reset_, &QPushButton::clicked, this, [this] {
    auto layout = editor_->layout();
    canvas_.fit(layout ? &*layout : nullptr);
    render();
  });
  connect(zoom_out_, &QPushButton::clicked, this, [this] { zoom(0.8); });
  connect(zoom_in_, &QPushButton::clicked, this, [this] { zoom(1.25); });
  connect(forget_, &QPushButton::clicked, this, [this] { confirm_forget(); });
  connect(reset_size_, &QPushButton::clicked, this, [this] { reset_size(); });
  render();
}

void ArrangementView::follow(NodeModel& model) {
  connect(&model, &NodeModel::changed, this, [this] { render(); });
}

ArrangementView::~ArrangementView() {
  publisher_->show(std::nullopt);
  publisher_.reset();
  for (auto& t : ui_tasks_) t.abort();
  // A request already on the pool still completes into ui_io_: give it a moment to come back
  // before ui_io_ goes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  auto done = [this] {
    return std::all_of(ui_tasks_.begin(), ui_tasks_.end(),
                       [](const base::async::Task& t) { return t.finished(); });
  };
  do {
    ui_io_.restart();
    ui_io_.poll();
    if (done()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (std::chrono::steady_clock::now() < until);
}

void ArrangementView::build() {
  setObjectName("arrangementRoot");
  setFocusPolicy(Qt::ClickFocus);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setBrush(QPalette::Window, CanvasPalette::backdrop());
  pal.setColor(QPalette::WindowText, QColor(255, 255, 255, 230));
  setPalette(pal);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* border = new QFrame(this);
  border->setObjectName("arrangementBorder");
  set_look(border, "arrangementBorder");
  auto* bar = new QHBoxLayout(border);
  bar->setContentsMargins(12, 8, 12, 8);
  bar->setSpacing(6);
  reset_ = new QPushButton(msg_text(kit::Msg::ArrangementReset), border);
  reset_->setObjectName("reset");
  zoom_out_ = new QPushButton(QStringLiteral("\u2212"), border);
  zoom_out_->setObjectName("zoomOut");
  zoom_out_->setAccessibleName(msg_text(kit::Msg::ArrangementZoomOut));
  zoom_out_->setToolTip(msg_text(kit::Msg::ArrangementZoomOut));
  zoom_label_ = new QLabel(border);
  zoom_label_->setObjectName("zoomLabel");
  zoom_label_->setMinimumWidth(44);
  zoom_label_->setAlignment(Qt::AlignCenter);
  zoom_in_ = new QPushButton(QStringLiteral("+"), border);
  zoom_in_->setObjectName("zoomIn");
  zoom_in_->setAccessibleName(msg_text(kit::Msg::ArrangementZoomIn));
  zoom_in_->setToolTip(msg_text(kit::Msg::ArrangementZoomIn));
  reset_size_ = new QPushButton(msg_text(kit::Msg::ArrangementResetSize), border);
  reset_size_->setObjectName("resetSize");
  forget_ = new QPushButton(msg_text(kit::Msg::ArrangementForget), border);
  forget_->setObjectName("forget");
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* heading = new QHBoxLayout();
  heading->setSpacing(0);
  title_ = new QLabel(border);
  title_->setObjectName("title");
  QFont bold = title_->font();
  bold.setWeight(QFont::DemiBold);
  title_->setFont(bold);
  subtitle_ = new QLabel(border);
  subtitle_->setObjectName("subtitle");
  subtitle_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  heading->addWidget(title_);
  heading->addWidget(subtitle_, 1);
  detail_ = new QLabel(border);
  detail_->setObjectName("detail");
  // One line each, clipped where too long: a bar that grew with its text would resize the
  // canvas, and a resized canvas refits the view in the middle of a drag.
  detail_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  set_look(detail_, "arrangementDetail");
  texts->addLayout(heading);
  texts->addWidget(detail_);
  bar->addLayout(texts, 1);
  bar->addWidget(reset_size_);
  bar->addWidget(forget_);
  bar->addSpacing(12);
  bar->addWidget(reset_);
  bar->addWidget(zoom_out_);
  bar->addWidget(zoom_label_);
  bar->addWidget(zoom_in_);
  column->addWidget(border);

  canvas_host_ = new CursorCanvas(this);
  canvas_host_->setObjectName("canvas");
  canvas_host_->setAccessibleName(msg_text(kit::Msg::ArrangementCanvasName));
  canvas_host_->setMouseTracking(true);
  canvas_host_->setAttribute(Qt::WA_OpaquePaintEvent);
  canvas_host_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  canvas_host_->paint = [this](QPainter& p, const QRect& r) { paint_canvas(p, r); };
  canvas_host_->installEventFilter(this);
  column->addWidget(canvas_host_, 1);

  empty_hint_ = new QLabel(msg_text(kit::Msg::ArrangementEmpty), canvas_host_);
  empty_hint_->setObjectName("emptyHint");
  empty_hint_->setAttribute(Qt::WA_TransparentForMouseEvents);
  set_look(empty_hint_, "canvasHint");
  empty_hint_->hide();
  error_box_ = new QFrame(canvas_host_);
  error_box_->setObjectName("errorBox");
  set_look(error_box_, "errorBox");
  auto* error_layout = new QHBoxLayout(error_box_);
  error_layout->setContentsMargins(12, 6, 12, 6);
  error_text_ = new QLabel(error_box_);
  error_text_->setObjectName("errorText");
  set_look(error_text_, "errorBoxText");
  error_text_->setWordWrap(true);
  error_layout->addWidget(error_text_);
  error_box_->setAttribute(Qt::WA_TransparentForMouseEvents);
  error_box_->hide();
}

// ---- the shell's flags and the preview

void ArrangementView::set_page_shown(bool shown) {
  page_shown_ = shown;
  update_crossing_preview();
}

void ArrangementView::set_window_visible(bool visible) {
  window_visible_ = visible;
  update_crossing_preview();
}

void ArrangementView::set_closing() {
  closing_ = true;
  update_crossing_preview();
}

bool ArrangementView::preview_active() const { return page_shown_ && window_visible_ && !closing_; }

void ArrangementView::update_crossing_preview() {
  auto layout = editor_->layout();
  publisher_->show(kit::CrossingPreviews::drawn(canvas_.selection, layout ? &*layout : nullptr,
                                                preview_active()));
}

void ArrangementView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The page is shown exactly when its host is the shell's current page and the shell is
  // visible; the window's own state is watched through its events.
  if (QWidget* w = window(); w && w != this) {
    w->removeEventFilter(this);
    w->installEventFilter(this);
    window_visible_ = w->isVisible() && !w->isMinimized();
  }
  set_page_shown(true);
}

void ArrangementView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  set_page_shown(false);
}

// ---- rendering

void ArrangementView::queue_render() { render_later_(); }

void ArrangementView::render() {
  ++renders_;
  first_render_done_ = true;
  auto layout_value = editor_->layout();
  const kit::ArrangementLayout* layout = layout_value ? &*layout_value : nullptr;
  if (!canvas_.fitted) canvas_.fit(layout);
  update_crossing_preview();
  render_bar(layout);
  if (layout && canvas_.width > 0 && canvas_.height > 0) {
    const kit::Viewport v = canvas_.viewport;
    draw_dots(v);
    draw_frames(*layout, v);
    draw_screens(*layout, v);
    draw_diagonal(*layout, v);
    draw_crossings(*layout, v);
    draw_minimap(*layout, v);
  } else {
    clear(layout);
  }
  last_dirty_ = dirty_;
  if (!dirty_.isEmpty()) canvas_host_->update(dirty_);
  dirty_ = QRegion();
}

void ArrangementView::clear(const kit::ArrangementLayout* layout) {
  if (layout) return;  // a layout without canvas area yet keeps what it has
  for (const auto& [id, t] : frame_tiles_) dirty_ += paint_bounds(t->rect);
  for (const auto& [id, t] : screen_tiles_) dirty_ += paint_bounds(t->rect);
  frame_tiles_.clear();
  screen_tiles_.clear();
  if (label_) dirty_ += paint_bounds(label_->screen);
  label_.reset();
  dirty_ += zones_bounds(zones_);
  zones_.clear();
  if (minimap_) dirty_ += paint_bounds(minimap_->box);
  minimap_.reset();
}

void ArrangementView::draw_dots(const kit::Viewport& v) {
  auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
  if (dot_key_ && same(dot_key_->width, canvas_.width) && same(dot_key_->height, canvas_.height) &&
      same(dot_key_->scale, v.scale) && same(dot_key_->offset_x, v.offset_x) &&
      same(dot_key_->offset_y, v.offset_y) && same(dot_key_->fit_scale, v.fit_scale)) {
    return;
  }
  dot_key_ = DotKey{canvas_.width, canvas_.height, v.scale, v.offset_x, v.offset_y, v.fit_scale};
  ++dot_builds_;
  const double step = kit::ArrangementGeometry::dot_step(v.scale);
  const double pitch = step * v.scale;
  const kit::Bounds visible = kit::Viewport::visible_rect(v, canvas_.width, canvas_.height);
  const double x0 = std::floor(visible.left / step) * step * v.scale + v.offset_x;
  QPainterPath path;
  for (double row = std::floor(visible.top / step) * step; row <= visible.bottom; row += step) {
    const float y = static_cast<float>(row * v.scale + v.offset_y);
    path.moveTo(static_cast<float>(x0 - 0.5), y);
    path.lineTo(static_cast<float>(canvas_.width + 1), y);
  }
  // The grid is drawn once into an image and blitted on every paint until the view changes.
  const qreal dpr = canvas_host_->devicePixelRatioF();
  dot_image_ = QImage(QSize(static_cast<int>(std::ceil(canvas_.width * dpr)),
                            static_cast<int>(std::ceil(canvas_.height * dpr))),
                      QImage::Format_RGB32);
  dot_image_.setDevicePixelRatio(dpr);
  dot_image_.fill(CanvasPalette::backdrop_color());
  QPainter p(&dot_image_);
  QPen pen(CanvasPalette::dots(), 1);
  pen.setCapStyle(Qt::FlatCap);
  pen.setDashPattern({1, std::max(0.5, pitch - 1)});
  p.setPen(pen);
  p.drawPath(path);
  dirty_ += canvas_host_->rect();
}

void ArrangementView::draw_frames(const kit::ArrangementLayout& layout, const kit::Viewport& v) {
  std::set<std::string> seen;
  const auto ids = canvas_.order.device_ids(layout);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& id = ids[i];
    const auto* device = layout.device(id);
    auto rect = kit::ArrangementGeometry::frame_rect(layout, v, id);
    if (!device || !rect) continue;
    seen.insert(id);
    auto& slot = frame_tiles_[id];
    const bool fresh = !slot;
    if (fresh) {
      slot = std::make_unique<FrameTile>();
      slot->device_id = id;
    }
    FrameTile& tile = *slot;
    const bool dim = device->availability != kit::DeviceAvailability::Available;
    QString title = qs(device->name);
    if (auto badge = text_.badge(device->availability))
      title += QStringLiteral(" \u00b7 ") + qs(*badge);
    const bool selected = canvas_.selection && canvas_.selection->node_id == id;
    const QRectF old = tile.rect;
    const int old_z = tile.z;
    const bool changed = tile.apply(title, dim, selected);
    tile.rect = rect_of(*rect);
    tile.z = static_cast<int>(i);
    if (fresh || changed || old != tile.rect || old_z != tile.z) {
      dirty_ += paint_bounds(old);
      dirty_ += paint_bounds(tile.rect);
    }
  }
  for (auto it = frame_tiles_.begin(); it != frame_tiles_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    dirty_ += paint_bounds(it->second->rect);
    it = frame_tiles_.erase(it);
  }
}

void ArrangementView::draw_screens(const kit::ArrangementLayout& layout, const kit::Viewport& v) {
  const auto subject = editor_->subject();
  std::set<std::string> seen;
  const auto ids = canvas_.order.screen_ids(layout);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& id = ids[i];
    const auto* s = layout.screen(id);
    if (!s) continue;
    seen.insert(id);
    auto& slot = screen_tiles_[id];
    const bool fresh = !slot;
    if (fresh) {
      slot = std::make_unique<ScreenTile>();
      slot->screen_id = id;
    }
    ScreenTile& tile = *slot;
    const QRectF old = tile.rect;
    const int old_z = tile.z;
    // Placed before apply, which reads the tile's height.
    tile.rect = rect_of(kit::Viewport::to_view(v, kit::Bounds::of(s->screen)));
    const auto* device = s->screen.node_id ? layout.device(*s->screen.node_id) : nullptr;
    std::optional<QString> device_line;
    if (device && device->screens.size() <= 1) device_line = qs(device->name);
    std::optional<QString> badge;
    if (auto b = text_.badge(*s)) badge = qs(*b);
    const bool primary = s->screen.system && s->screen.system->primary;
    const bool dim = s->is_excluded();
    bool dragged = false;
    if (subject) {
      dragged = subject->screen_id ? subject->screen_id == s->screen.id
                                   : subject->node_id == s->screen.node_id;
    }
    const bool selected = canvas_.selection && canvas_.selection->screen_id == s->screen.id;
    const bool changed = tile.apply(qs(text_.screen(s->label)), std::move(device_line),
                                    std::move(badge), primary, dim, dragged, selected);
    tile.z = static_cast<int>(i);
    if (fresh || changed || old != tile.rect || old_z != tile.z) {
      dirty_ += paint_bounds(old);
      dirty_ += paint_bounds(tile.rect);
    }
  }
  for (auto it = screen_tiles_.begin(); it != screen_tiles_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    dirty_ += paint_bounds(it->second->rect);
    it = screen_tiles_.erase(it);
  }
}

void ArrangementView::draw_diagonal(const kit::ArrangementLayout& layout, const kit::Viewport& v) {
  std::optional<DiagonalLabel> next;
  if (auto id = editor_->resizing_screen()) {
    if (const auto* s = layout.screen(*id)) {
      next = DiagonalLabel{rect_of(kit::Viewport::to_view(v, kit::Bounds::of(s->screen))),
                           qs(text_.diagonal(s->screen))};
    }
  }
  const bool same = (!label_ && !next) || (label_ && next && label_->screen == next->screen &&
                                           label_->text == next->text);
  if (same) return;
  if (label_) dirty_ += paint_bounds(label_->screen);
  if (next) dirty_ += paint_bounds(next->screen);
  label_ = std::move(next);
}

void ArrangementView::draw_crossings(const kit::ArrangementLayout& layout, const kit::Viewport& v) {
  const QRect before = zones_bounds(zones_);
  std::vector<ZoneShape> old = std::move(zones_);
  zones_.clear();
  std::optional<std::string> sel;
  if (canvas_.selection && canvas_.selection->screen_id) sel = *canvas_.selection->screen_id;
  auto runs_of = [&](const kit::ArrangedScreen& s) {
    return layout.crossing_runs(s.screen.id.value_or(""));
  };
  for (const auto& s : layout.screens()) {
    if (sel && s.screen.id == sel) continue;
    for (const auto& run : runs_of(s)) {
      if (run.target && run.target != sel) draw_hop_zone(v, run, s.screen, false);
    }
  }
  const kit::ArrangedScreen* selected = sel ? layout.screen(*sel) : nullptr;
  if (selected) {
    for (const auto& s : layout.screens()) {
      if (s.screen.id == sel) continue;
      for (const auto& run : runs_of(s)) {
        if (run.target == sel) draw_hop_zone(v, run, s.screen, true);
      }
    }
    for (const auto& run : runs_of(*selected)) draw_hop_zone(v, run, selected->screen, true);
  }
  bool same = old.size() == zones_.size();
  for (std::size_t i = 0; same && i < old.size(); ++i) {
    same = old[i].kind == zones_[i].kind && old[i].points == zones_[i].points &&
           old[i].brush == zones_[i].brush && old[i].width == zones_[i].width;
  }
  if (same) return;
  dirty_ += before;
  dirty_ += zones_bounds(zones_);
}

void ArrangementView::draw_hop_zone(const kit::Viewport& v, const kit::CrossingRun& run,
                                    const kit::Screen& s, bool highlighted) {
  double c = 0;
  double outward = 1;
  bool vertical = true;
  switch (run.edge) {
    case domain::Edge::Right:
      c = s.x + s.width;
      break;
    case domain::Edge::Left:
      c = s.x;
      outward = -1;
      break;
    case domain::Edge::Bottom:
      c = s.y + s.height;
      vertical = false;
      break;
    case domain::Edge::Top:
      c = s.y;
      outward = -1;
      vertical = false;
      break;
  }
  auto at = [&](double along, double across) {
    const double x = vertical ? c + outward * across : along;
    const double y = vertical ? along : c + outward * across;
    return QPointF(static_cast<float>(v.offset_x + v.scale * x),
                   static_cast<float>(v.offset_y + v.scale * y));
  };
  auto add_line = [&](const QBrush& brush, double width, QPointF a, QPointF b) {
    zones_.push_back({ZoneShape::Kind::Line, QPolygonF({a, b}), brush, width});
  };
  auto add_polygon = [&](const QBrush& brush, QPolygonF points) {
    zones_.push_back({ZoneShape::Kind::Polygon, std::move(points), brush, 0});
  };
  if (run.target) {
    const double f = highlighted ? 1 : 0.2;
    auto tint = [&](double a) -> const QBrush& {
      return highlighted ? CanvasPalette::of(48, 209, 88, a * f) : white(a * f);
    };
    const double w = highlighted ? 1.5 : 1;
    const kit::HopZone zone = kit::HopZone::of(run);
    if (const auto& r = zone.rectangle) {
      const QPointF p0 = at(r->start, 0), p1 = at(r->end, 0), p2 = at(r->end, r->gap),
                    p3 = at(r->start, r->gap);
      // The rectangle is axis-aligned: it fills as a rectangle, far cheaper than a polygon.
      zones_.push_back({ZoneShape::Kind::Rect, QPolygonF({p0, p1, p2, p3}), tint(0.28), 0});
      add_line(tint(0.9), w, p0, p1);
      if (r->gap > 0) {
        add_line(tint(0.9), w, p3, p2);
        add_line(tint(0.09), 1, p0, p3);
        add_line(tint(0.09), 1, p1, p2);
      }
    }
    for (const auto& t : zone.triangles) {
      const QPointF q0 = at(t.base_start, 0), q1 = at(t.base_end, 0), q2 = at(t.apex, t.gap);
      const QPointF foot = at(t.apex, 0);
      const QPointF far_end = t.side == kit::HopZoneSide::High ? q1 : q0;
      QLinearGradient g(foot, far_end);
      g.setColorAt(0, tint(0.28).color());
      g.setColorAt(1, tint(0).color());
      add_polygon(QBrush(g), QPolygonF({q0, q1, q2}));
      add_line(tint(0.09), 1, foot, q2);
      add_line(tint(0.05), 1, far_end, q2);
    }
  } else if (highlighted) {
    add_line(CanvasPalette::of(255, 69, 58, 1), 3, at(run.start, 0), at(run.end, 0));
  }
}

void ArrangementView::draw_minimap(const kit::ArrangementLayout& layout, const kit::Viewport& v) {
  std::optional<MinimapShapes> next;
  if (auto m = kit::ArrangementGeometry::minimap(layout, v, canvas_.width, canvas_.height)) {
    MinimapShapes shapes;
    shapes.box = rect_of(m->box);
    for (const auto& e : m->screens) {
      shapes.screens.emplace_back(rect_of(e.rect),
                                  &CanvasPalette::of(107, 128, 168, e.is_excluded ? 0.45 : 1));
    }
    shapes.visible = rect_of(m->visible);
    next = std::move(shapes);
  }
  const bool same = (!minimap_ && !next) ||
                    (minimap_ && next && minimap_->box == next->box &&
                     minimap_->screens == next->screens && minimap_->visible == next->visible);
  if (same) return;
  if (minimap_) dirty_ += paint_bounds(minimap_->box);
  if (next) dirty_ += paint_bounds(next->box);
  minimap_ = std::move(next);
}

void ArrangementView::paint_canvas(QPainter& p, const QRect& area) {
  p.setClipRect(area);
  if (dot_image_.isNull()) {
    p.fillRect(area, CanvasPalette::backdrop());
  } else {
    p.drawImage(area.topLeft(), dot_image_,
                QRectF(QPointF(area.topLeft()) * dot_image_.devicePixelRatio(),
                       QSizeF(area.size()) * dot_image_.devicePixelRatio()));
    const QRect covered(QPoint(0, 0), dot_image_.deviceIndependentSize().toSize());
    for (const QRect& r : QRegion(area).subtracted(covered))
      p.fillRect(r, CanvasPalette::backdrop());
  }
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF clip(area);
  paint_frames(p, clip);
  paint_screens(p, clip);
  paint_diagonal_label(p);
  paint_zones(p);
  // The minimap, clipped to its box.
  p.setRenderHint(QPainter::Antialiasing);
  paint_minimap(p);
}

// Frames, in stacking order.
void ArrangementView::paint_frames(QPainter& p, const QRectF& clip) {
  std::vector<const FrameTile*> frames;
  for (const auto& [id, t] : frame_tiles_) frames.push_back(t.get());
  std::sort(frames.begin(), frames.end(), [](auto* a, auto* b) { return a->z < b->z; });
  QFont small = font();
  small.setPixelSize(11);
  for (const FrameTile* t : frames) {
    if (!clip.intersects(t->rect.adjusted(-3, -3, 3, 3))) continue;
    const double half = t->thickness / 2;
    p.setPen(QPen(*t->border, t->thickness));
    p.setBrush(*t->background);
    p.drawRoundedRect(t->rect.adjusted(half, half, -half, -half), 8, 8);
    p.setFont(small);
    p.setPen(QPen(*t->title_brush, 1));
    const QRectF title_rect = t->rect.adjusted(10, 2, -10, 0);
    p.drawText(QRectF(title_rect.left(), title_rect.top(), title_rect.width(), 16),
               Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(small).elidedText(t->title, Qt::ElideRight,
                                              static_cast<int>(title_rect.width())));
  }
}

// Screens, in stacking order.
void ArrangementView::paint_screens(QPainter& p, const QRectF& clip) {
  std::vector<const ScreenTile*> screens;
  for (const auto& [id, t] : screen_tiles_) screens.push_back(t.get());
  std::sort(screens.begin(), screens.end(), [](auto* a, auto* b) { return a->z < b->z; });
  QFont name_font = font();
  name_font.setPixelSize(13);
  name_font.setWeight(QFont::DemiBold);
  QFont line_font = font();
  line_font.setPixelSize(11);
  for (const ScreenTile* t : screens) {
    if (!clip.intersects(t->rect.adjusted(-3, -3, 3, 3))) continue;
    paint_screen(p, *t, name_font, line_font);
  }
}

// One Screen's body, its primary marker, and as much of its text as fits.
void ArrangementView::paint_screen(QPainter& p, const ScreenTile& t, const QFont& name_font,
                                   const QFont& line_font) {
  const double half = t.thickness / 2;
  const QRectF body = t.rect.adjusted(half, half, -half, -half);
  p.setPen(QPen(*t.border, t.thickness));
  p.setBrush(*t.body);
  p.drawRoundedRect(body, 4, 4);
  if (t.primary_marker) {
    p.setPen(Qt::NoPen);
    p.setBrush(*t.marker);
    p.drawRect(
        QRectF(body.left() + 6, body.top() + 3, std::max(0.0, body.width() - 12), t.marker_height));
  }
  const QRectF inner = t.rect.adjusted(5, 3 + (t.primary_marker ? t.marker_height : 0), -5, -3);
  if (inner.width() <= 4 || inner.height() <= 8) return;
  // Name, device line and badge stacked in the middle; what does not fit is left out, the
  // badge first, then the device line.
  QFont nf = name_font;
  nf.setPixelSize(std::clamp(static_cast<int>(inner.height() * 0.3), 9, 13));
  QFont lf = line_font;
  lf.setPixelSize(std::max(8, nf.pixelSize() - 2));
  const QFontMetrics nm(nf);
  const QFontMetrics lm(lf);
  const double badge_h = lm.height() + 4;
  bool with_device = t.device_line.has_value();
  bool with_badge = t.badge.has_value();
  auto total = [&] {
    return nm.height() + (with_device ? lm.height() : 0) + (with_badge ? badge_h + 3 : 0);
  };
  if (total() > inner.height()) with_badge = false;
  if (total() > inner.height()) with_device = false;
  if (total() > inner.height()) return;
  double y = inner.center().y() - total() / 2;
  const int width = static_cast<int>(inner.width());
  p.setPen(QPen(*t.text, 1));
  p.setFont(nf);
  p.drawText(QRectF(inner.left(), y, inner.width(), nm.height()), Qt::AlignCenter,
             nm.elidedText(t.name, Qt::ElideRight, width));
  y += nm.height();
  p.setFont(lf);
  if (with_device) {
    p.drawText(QRectF(inner.left(), y, inner.width(), lm.height()), Qt::AlignCenter,
               lm.elidedText(*t.device_line, Qt::ElideRight, width));
    y += lm.height();
  }
  if (with_badge) {
    const int bw = std::min(lm.horizontalAdvance(*t.badge) + 12, width);
    const QRectF pill(inner.center().x() - bw / 2.0, y + 3, bw, badge_h);
    p.setPen(Qt::NoPen);
    p.setBrush(black(0.55));
    p.drawRoundedRect(pill, 4, 4);
    p.setPen(QPen(white(0.85), 1));
    p.drawText(pill, Qt::AlignCenter, lm.elidedText(*t.badge, Qt::ElideRight, bw - 8));
  }
}

// The diagonal while resizing, centred in the Screen.
void ArrangementView::paint_diagonal_label(QPainter& p) {
  if (!label_) return;
  QFont f = font();
  f.setPixelSize(20);
  f.setWeight(QFont::DemiBold);
  f.setStyleStrategy(QFont::PreferAntialias);
  // Qt 6.4 sets no font features; the UI fonts' digits are of one width already, so the
  // readout keeps its width while the value changes.
  const QFontMetrics fm(f);
  const QSizeF size(fm.horizontalAdvance(label_->text) + 20, fm.height() + 8);
  const QRectF box(label_->screen.center() - QPointF(size.width() / 2, size.height() / 2), size);
  p.setPen(Qt::NoPen);
  p.setBrush(black(0.6));
  p.drawRoundedRect(box, 8, 8);
  p.setFont(f);
  p.setPen(QPen(white(1), 1));
  p.drawText(box, Qt::AlignCenter, label_->text);
}

// Hop zones.
void ArrangementView::paint_zones(QPainter& p) {
  // Rectangles and lines along the axes draw without antialiasing, which costs most of a
  // frame over hundreds of translucent shapes and changes nothing visible there.
  for (const auto& z : zones_) {
    const bool axis_aligned =
        z.kind == ZoneShape::Kind::Rect ||
        (z.kind == ZoneShape::Kind::Line &&
         (z.points[0].x() == z.points[1].x() || z.points[0].y() == z.points[1].y()));
    p.setRenderHint(QPainter::Antialiasing, !axis_aligned);
    if (z.kind == ZoneShape::Kind::Rect) {
      p.fillRect(z.points.boundingRect(), z.brush);
    } else if (z.kind == ZoneShape::Kind::Polygon) {
      p.setPen(Qt::NoPen);
      p.setBrush(z.brush);
      p.drawPolygon(z.points);
    } else {
      p.setPen(QPen(z.brush, z.width, Qt::SolidLine, Qt::FlatCap));
      p.drawLine(z.points[0], z.points[1]);
    }
  }
}

void ArrangementView::paint_minimap(QPainter& p) {
  if (!minimap_) return;
  p.save();
  p.setPen(QPen(white(0.15), 1));
  p.setBrush(black(0.65));
  p.drawRoundedRect(minimap_->box.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
  p.setClipRect(minimap_->box, Qt::IntersectClip);
  p.setPen(Qt::NoPen);
  for (const auto& [r, brush] : minimap_->screens) {
    p.setBrush(*brush);
    p.drawRect(r);
  }
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(CanvasPalette::accent(), 1));
  p.drawRect(minimap_->visible);
  p.restore();
}

// ---- the bar and the error line

void ArrangementView::render_bar(const kit::ArrangementLayout* layout) {
  const kit::InspectorText t = text_.inspect(layout, canvas_.selection);
  title_->setText(qs(t.title));
  title_->setVisible(!t.title.empty());
  subtitle_->setText(qs(t.subtitle));
  subtitle_->setContentsMargins(t.title.empty() ? 0 : 6, 0, 0, 0);
  detail_->setProperty("full", t.detail.empty() ? QStringLiteral(" ") : qs(t.detail));
  detail_->setToolTip(qs(t.detail));
  elide_bar();
  forget_->setVisible(disconnected_selection(layout).has_value());
  reset_size_->setVisible(resettable_selection(layout).has_value());
  const double zoom = canvas_.viewport.scale / canvas_.viewport.fit_scale;
  zoom_label_->setText(
      QStringLiteral("%1%").arg(std::isfinite(zoom) ? std::lround(zoom * 100) : 0));
  empty_hint_->setVisible(layout && layout->screens().empty());
  render_error();
  place_overlays();
}

void ArrangementView::elide_bar() {
  const QString full = detail_->property("full").toString();
  const int width = detail_->width();
  detail_->setText(width > 20 ? detail_->fontMetrics().elidedText(full, Qt::ElideRight, width)
                              : full);
}

void ArrangementView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The labels have their new widths once the layout has run.
  QMetaObject::invokeMethod(
      this, [this] { elide_bar(); }, Qt::QueuedConnection);
}

void ArrangementView::render_error() {
  const auto failure = editor_->failure();
  const std::uint64_t serial = editor_->failure_serial();
  const std::optional<std::uint64_t> current =
      failure ? std::optional<std::uint64_t>(serial) : std::nullopt;
  if (current != shown_failure_) {
    shown_failure_ = current;
    error_dismissed_ = false;
    error_timer_.stop();
    if (current) error_timer_.start();
  }
  const bool visible = failure && !error_dismissed_;
  if (visible) error_text_->setText(qs(text_.failure(*failure, editor_->failed_action())));
  error_box_->setVisible(visible);
}

void ArrangementView::place_overlays() {
  const QSize area = canvas_host_->size();
  empty_hint_->adjustSize();
  empty_hint_->move((area.width() - empty_hint_->width()) / 2,
                    (area.height() - empty_hint_->height()) / 2);
  if (error_box_->isVisible()) {
    const int width = std::min(560, std::max(120, area.width() - 32));
    error_box_->setFixedWidth(width);
    error_box_->adjustSize();
    error_box_->move((area.width() - width) / 2, 16);
    error_box_->raise();
  }
}

std::optional<std::pair<kit::ArrangedScreen, kit::ArrangedDevice>>
ArrangementView::disconnected_selection(const kit::ArrangementLayout* layout) const {
  if (!layout || !canvas_.selection || !canvas_.selection->screen_id) return std::nullopt;
  const auto* s = layout->screen(*canvas_.selection->screen_id);
  if (!s || !s->is_disconnected || !s->screen.node_id) return std::nullopt;
  const auto* device = layout->device(*s->screen.node_id);
  if (!device) return std::nullopt;
  return std::make_pair(*s, *device);
}

std::optional<std::string> ArrangementView::resettable_selection(
    const kit::ArrangementLayout* layout) const {
  if (!layout || !canvas_.selection || !canvas_.selection->screen_id) return std::nullopt;
  const auto* s = layout->screen(*canvas_.selection->screen_id);
  if (!s || s->screen.size_source != kit::SizeSource::Manual) return std::nullopt;
  return *canvas_.selection->screen_id;
}

// ---- actions

void ArrangementView::zoom(double factor) {
  canvas_.zoom_by(factor);
  render();
}

void ArrangementView::confirm_forget() {
  if (forget_open_) return;
  auto layout = editor_->layout();
  auto pair = disconnected_selection(layout ? &*layout : nullptr);
  if (!pair) return;
  forget_open_ = true;
  const std::string id = pair->first.screen.id.value_or("");
  const QString title = qs(loc().format(kit::Msg::ArrangementForgetTitle,
                                        {text_.screen_name(pair->first, pair->second)}));
  QPointer<ArrangementView> self(this);
  Dialogs::confirm_async(this, title, msg_text(kit::Msg::ArrangementForgetMessage),
                         msg_text(kit::Msg::ArrangementForget), [self, id](bool yes) {
                           if (!self) return;
                           if (!yes) {
                             self->forget_open_ = false;
                             return;
                           }
                           self->run_on_ui(self->editor_->forget_async(id), [self] {
                             if (self) self->forget_open_ = false;
                           });
                         });
}

void ArrangementView::reset_size() {
  auto layout = editor_->layout();
  auto id = resettable_selection(layout ? &*layout : nullptr);
  if (!id) return;
  run_on_ui(editor_->reset_size_async(*id));
}

void ArrangementView::run_on_ui(asio::awaitable<void> work, std::function<void()> done) {
  std::erase_if(ui_tasks_, [](const base::async::Task& t) { return t.finished(); });
  QPointer<ArrangementView> self(this);
  auto body = [](asio::awaitable<void> w, std::function<void()> d) -> asio::awaitable<void> {
    try {
      co_await std::move(w);
    } catch (const std::system_error&) {
      // A lost pipe or a cancelled request: the editor's failure says what the user sees.
    }
    if (d) d();
  };
  ui_tasks_.push_back(base::async::spawn(ui_io_.get_executor(), log_target,
                                         body(std::move(work), std::move(done))));
  // What the work does before its first real wait happens now, on this thread.
  pump();
  if (!ui_io_.stopped()) pump_.start();
}

void ArrangementView::pump() {
  ui_io_.restart();
  ui_io_.poll();
  if (ui_io_.stopped()) pump_.stop();
}

// ---- pointer and keys

bool ArrangementView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == canvas_host_) {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
        on_pointer_pressed(static_cast<QMouseEvent*>(event));
        return event->isAccepted();
      case QEvent::MouseMove: {
        const QPointF at = static_cast<QMouseEvent*>(event)->position();
        last_pointer_ = at;
        interaction_->move(at.x(), at.y());
        update_cursor(at);
        return true;
      }
      case QEvent::MouseButtonRelease:
        on_pointer_released(static_cast<QMouseEvent*>(event));
        return true;
      case QEvent::Leave:
        if (!interaction_->dragging()) show_cursor(std::nullopt);
        return false;
      case QEvent::Wheel:
        on_wheel(static_cast<QWheelEvent*>(event));
        return true;
      case QEvent::Resize:
        on_canvas_resized(static_cast<QResizeEvent*>(event)->size());
        return false;
      default:
        return false;
    }
  }
  if (watched == window()) {
    const auto type = event->type();
    if (type == QEvent::WindowStateChange || type == QEvent::Show || type == QEvent::Hide) {
      QWidget* w = window();
      set_window_visible(w->isVisible() && !w->isMinimized());
    } else if (type == QEvent::Close) {
      set_closing();
    }
  }
  return QWidget::eventFilter(watched, event);
}

void ArrangementView::on_pointer_pressed(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) {
    e->ignore();
    return;
  }
  // Qt grabs the mouse for the pressed widget until the release.
  setFocus(Qt::MouseFocusReason);
  interaction_->down(e->position().x(), e->position().y());
  e->accept();
}

void ArrangementView::on_pointer_released(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  const QPointF at = e->position();
  run_on_ui(interaction_->up_async());
  // The cursor follows the pointer now, before the save has come back.
  update_cursor(at);
}

void ArrangementView::on_wheel(QWheelEvent* e) {
  interaction_->wheel(e->angleDelta().y(), e->position().x(), e->position().y());
  e->accept();
}

void ArrangementView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && interaction_->dragging()) {
    interaction_->cancel();
    if (last_pointer_) update_cursor(*last_pointer_);
    event->accept();
    return;
  }
  event->ignore();
}

void ArrangementView::on_canvas_resized(QSize size) {
  if (size.width() <= 0 || size.height() <= 0) return;
  auto layout = editor_->layout();
  canvas_.resize(size.width(), size.height(), layout ? &*layout : nullptr);
  render();
}

void ArrangementView::update_cursor(QPointF at) {
  if (auto corner = interaction_->resizing_corner()) {
    show_cursor(corner);
    return;
  }
  if (auto layout = editor_->layout()) {
    if (auto found = interaction_->corner_at(*layout, at.x(), at.y())) {
      show_cursor(found->second);
      return;
    }
  }
  show_cursor(std::nullopt);
}

void ArrangementView::show_cursor(std::optional<kit::ResizeCorner> corner) {
  Qt::CursorShape shape = Qt::ArrowCursor;
  if (corner) {
    shape = (*corner == kit::ResizeCorner::TopLeft || *corner == kit::ResizeCorner::BottomRight)
                ? Qt::SizeFDiagCursor
                : Qt::SizeBDiagCursor;
  }
  if (cursor_ == shape) return;
  cursor_ = shape;
  canvas_host_->set_shape(shape);
}

}  // namespace quillmere::configurator
