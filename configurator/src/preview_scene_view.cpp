// The Portal preview widget: the kit's scene drawn on the preview device, frame by frame.

#include "preview_scene_view.hpp"

#include <QElapsedTimer>
#include <QPainter>
#include <QPainterPath>
#include <QWindow>
#include <algorithm>
#include <cmath>

#include "quillmere/base/random.hpp"

namespace quillmere::configurator {

namespace kit = configurator_kit;

namespace {

// One tick of the composition: about 60 frames a second.
constexpr int frame_ms = 16;
const QColor background(5, 5, 8);
std::int32_t latest_stage_run = 0;

// The raster scale of the window a widget shows in (1 without one).
double raster_of(const QWidget* w) {
  const double r = w->devicePixelRatioF();
  return r > 0 ? r : 1.0;
}

}  // namespace

PreviewLayout PreviewLayout::of(double width, double height) {
  PreviewLayout l;
  l.width = width;
  l.height = height;
  l.gap = std::max(4.0, 0.012 * width);
  l.screen = (width - l.gap) / 2;
  l.unit = height / 150;
  return l;
}

const std::optional<ScenePointer>& ScenePointer::arrow() {
  // Drawn rather than loaded: the system's cursor images are not readable here. The classic
  // arrow, white with a black outline, in a 64-pixel frame that maps to 32 units.
  static const std::optional<ScenePointer> pointer = [] {
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    const QPointF points[] = {{2, 2},   {2, 46},      {12.5, 36}, {20, 53},
                              {27, 50}, {19.5, 33.5}, {34, 33.5}};
    path.moveTo(points[0]);
    for (const QPointF& q : points) path.lineTo(q);
    path.closeSubpath();
    p.setPen(QPen(Qt::black, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::white);
    p.drawPath(path);
    p.end();
    return std::optional<ScenePointer>(ScenePointer{image, QPointF(1, 1)});
  }();
  return pointer;
}

QRectF ScenePointer::frame(QPointF position, double unit, QPointF hot_spot) {
  const double k = std::max(0.55, 1.6 * unit);
  return {position.x() - hot_spot.x() * k, position.y() - hot_spot.y() * k, 32 * k, 32 * k};
}

// ---- thumbnails

PreviewThumbnails& PreviewThumbnails::shared() {
  static PreviewThumbnails thumbnails;
  return thumbnails;
}

PreviewThumbnails::PreviewThumbnails() {
  tick_.setSingleShot(true);
  tick_.setInterval(frame_ms);
  QObject::connect(&tick_, &QTimer::timeout, [this] { draw_next(); });
}

std::string PreviewThumbnails::key_of(const kit::PreviewSubject* subject, double raster) {
  return (subject ? subject->fingerprint() : std::string("backdrop")) + "@" +
         kit::preview_number_text(raster);
}

std::optional<PreviewThumbnails::Pictures> PreviewThumbnails::picture(const SubjectRef& subject,
                                                                      double raster,
                                                                      PreviewSceneView* view) {
  const std::string key = key_of(subject.get(), raster);
  if (const auto it = cache_.find(key); it != cache_.end()) return it->second;
  // Without a device nothing would ever be drawn: ask for nothing rather than retry each frame.
  if (!PreviewGpu::shared()) return std::nullopt;
  const bool asked = std::any_of(pending_.begin(), pending_.end(), [&](const Request& r) {
    return r.key == key && r.view && r.view == view;
  });
  if (!asked) pending_.push_back({key, subject, view, raster});
  schedule();
  return std::nullopt;
}

void PreviewThumbnails::schedule() {
  if (!tick_.isActive() && !pending_.empty()) tick_.start();
}

void PreviewThumbnails::clear() {
  cache_.clear();
  order_.clear();
  pending_.clear();
  tick_.stop();
  drawn_ = 0;
}

void PreviewThumbnails::draw_next() {
  tick_.stop();
  if (pending_.empty()) return;
  const Request first = pending_.front();
  if (!cache_.contains(first.key)) {
    if (auto pictures = draw(first.subject.get(), first.raster)) {
      ++drawn_;
      cache_.emplace(first.key, std::move(*pictures));
      order_.push_back(first.key);
      if (order_.size() > max_pairs) {
        cache_.erase(order_.front());
        order_.pop_front();
      }
    }
  }
  std::vector<QPointer<PreviewSceneView>> views;
  std::erase_if(pending_, [&](const Request& r) {
    if (r.key != first.key) return false;
    views.push_back(r.view);
    return true;
  });
  for (const auto& v : views) {
    if (v) v->show_still();
  }
  schedule();
}

std::optional<PreviewThumbnails::Pictures> PreviewThumbnails::draw(
    const kit::PreviewSubject* subject, double raster) {
  PreviewGpu* gpu = PreviewGpu::shared();
  if (!gpu) return std::nullopt;
  // The stills are drawn at the size of a card's preview, 168 x 80, and stretched to fit.
  const PreviewLayout layout = PreviewLayout::of(168, 80);
  const auto width = static_cast<std::uint32_t>(std::nearbyint(layout.screen * raster));
  const auto height = static_cast<std::uint32_t>(std::nearbyint(layout.height * raster));
  const kit::PreviewScene scene(kit::PreviewWindows::of(subject ? &subject->program : nullptr),
                                kit::PreviewPath::card(layout.stage_width()));
  auto images = gpu->picture(subject, scene, raster * layout.unit, raster, width, height);
  if (!images) {
    PreviewGpu::check_lost();
    return std::nullopt;
  }
  return Pictures{to_qimage(images->first), to_qimage(images->second)};
}

// ---- the view

double PreviewSceneView::now() {
  static QElapsedTimer clock = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return static_cast<double>(clock.nsecsElapsed()) / 1e9;
}

std::int32_t PreviewSceneView::stage_run() { return latest_stage_run; }

PreviewSceneView::PreviewSceneView(bool card_mode, QWidget* parent)
    : QWidget(parent),
      card_mode_(card_mode),
      timeline_(now(), !card_mode, card_mode ? 0 : base::random::u64() >> 1) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_OpaquePaintEvent);
  frames_.setInterval(frame_ms);
  connect(&frames_, &QTimer::timeout, this, [this] { step(); });
}

PreviewSceneView::~PreviewSceneView() = default;

std::shared_ptr<const kit::PreviewWindow> PreviewSceneView::window() const {
  return kit::PreviewWindows::of(subject_ ? &subject_->program : nullptr);
}

void PreviewSceneView::set_subject(SubjectRef subject) {
  if (static_cast<bool>(subject) == static_cast<bool>(subject_) &&
      (!subject || subject->fingerprint() == subject_->fingerprint()))
    return;
  subject_ = std::move(subject);
  if (!live_) show_still();
}

void PreviewSceneView::set_live(bool live) {
  if (live == live_) return;
  live_ = live;
  if (live_ && card_mode_) timeline_ = kit::PreviewTimeline(now(), false, 0);
  update_rendering();
  if (!live_) {
    for (PreviewTarget& t : targets_) t.dispose();
    show_still();
  }
}

void PreviewSceneView::update_rendering() {
  const bool play = live_ && shown_ && PreviewGpu::shared() != nullptr;
  if (play && !frames_.isActive()) {
    frames_.start();
  } else if (!play && frames_.isActive()) {
    frames_.stop();
  }
}

void PreviewSceneView::place_pointer(const kit::PreviewScene& scene, double t,
                                     const PreviewLayout& layout) {
  const auto& arrow = ScenePointer::arrow();
  if (!arrow) {
    pointer_.reset();
    return;
  }
  const kit::PointerSpot p = scene.pointer(t);
  const QPointF position(layout.unit * p.x + (p.screen == 1 ? layout.gap + layout.screen : 0.0),
                         layout.unit * p.y);
  pointer_ = ScenePointer::frame(position, layout.unit, arrow->hot_spot);
}

void PreviewSceneView::step() {
  const PreviewLayout layout = PreviewLayout::of(width(), height());
  if (!layout.drawable()) return;
  auto [scene, t] = timeline_.advance(now(), window(), layout.stage_width());
  if (!card_mode_) latest_stage_run = timeline_.run();
  if (PreviewGpu* gpu = PreviewGpu::shared()) {
    // A composition scale below one half draws at one half.
    const double s = std::max(0.5, raster_of(this));
    const auto pw = static_cast<std::uint32_t>(std::nearbyint(layout.screen * s));
    const auto ph = static_cast<std::uint32_t>(std::nearbyint(layout.height * s));
    for (int index : {0, 1}) {
      renderer::RenderTarget* target = targets_[index].view(*gpu, pw, ph);
      if (!target) continue;
      bool ok = gpu->encode(subject_.get(), scene, index, timeline_.run(), t, s * layout.unit, s,
                            *target, pw, ph) &&
                gpu->device().present(*target);
      std::optional<renderer::Image> image;
      if (ok) {
        auto read = gpu->device().read_back(*target);
        if (read) image = std::move(*read);
        ok = read.has_value();
      }
      if (!ok) {
        PreviewGpu::check_lost();
        break;
      }
      screens_[index] = to_qimage(*image);
    }
  }
  place_pointer(scene, t, layout);
  update();
}

void PreviewSceneView::show_still() {
  const PreviewLayout layout = PreviewLayout::of(width(), height());
  if (!layout.drawable()) return;
  const kit::PreviewScene scene(window(), kit::PreviewPath::card(layout.stage_width()));
  place_pointer(scene, scene.thumbnail_time(), layout);
  if (auto pictures = PreviewThumbnails::shared().picture(subject_, raster_of(this), this)) {
    screens_[0] = pictures->left;
    screens_[1] = pictures->right;
  } else {
    screens_[0] = screens_[1] = QImage();
  }
  update();
}

void PreviewSceneView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), background);
  const PreviewLayout layout = PreviewLayout::of(width(), height());
  if (!layout.drawable()) return;
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF cells[2] = {{0, 0, layout.screen, layout.height},
                           {layout.screen + layout.gap, 0, layout.screen, layout.height}};
  for (int i : {0, 1}) {
    if (!screens_[i].isNull()) p.drawImage(cells[i], screens_[i]);
  }
  if (pointer_) {
    if (const auto& arrow = ScenePointer::arrow()) {
      p.setRenderHint(QPainter::Antialiasing);
      p.drawImage(*pointer_, arrow->image);
    }
  }
}

void PreviewSceneView::resizeEvent(QResizeEvent*) {
  if (live_)
    step();
  else
    show_still();
}

// Spontaneous events too: a minimised window leaves its widgets visible but not shown.
void PreviewSceneView::showEvent(QShowEvent*) {
  shown_ = true;
  update_rendering();
}

void PreviewSceneView::hideEvent(QHideEvent*) {
  shown_ = false;
  update_rendering();
  for (PreviewTarget& t : targets_) t.dispose();
}

}  // namespace quillmere::configurator
