// The title bar's wordmark widget: the gradient text and the aurora curtains on the preview device.

#include "wordmark_widget.hpp"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <cmath>

#include "preview_gpu.hpp"
#include "quillmere/configurator_kit/loc/loc.hpp"
#include "style_table.hpp"

namespace quillmere::configurator {

namespace kit = configurator_kit;

namespace {

// The animation's clock, started when the wordmark is first used.
double stopwatch_seconds() {
  static QElapsedTimer timer = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

QString css(kit::Rgb c) { return QStringLiteral("rgb(%1,%2,%3)").arg(c.r).arg(c.g).arg(c.b); }

}  // namespace

Wordmark::Wordmark(QWidget* parent) : QWidget(parent) {
  stopwatch_seconds();
  setAttribute(Qt::WA_TransparentForMouseEvents);
  const QString title = QString::fromUtf8(kit::Loc::current()[kit::Msg::WindowTitle]);
  setAccessibleName(title);
  text_ = new QLabel(title, this);
  text_->setAlignment(Qt::AlignCenter);
  text_->setAttribute(Qt::WA_TransparentForMouseEvents);
  QFont font = text_->font();
  font.setPixelSize(15);
  font.setWeight(QFont::DemiBold);
  font.setLetterSpacing(QFont::PercentageSpacing, 102);  // 20 thousandths of an em
  text_->setFont(font);
  text_->setAccessibleName(QString());
  auto* shadow = new QGraphicsDropShadowEffect(text_);
  shadow->setBlurRadius(10);
  shadow->setOffset(0, 0);
  text_->setGraphicsEffect(shadow);
  frames_.setInterval(16);
  connect(&frames_, &QTimer::timeout, this, [this] {
    if (model_.frame_due(stopwatch_seconds())) draw();
  });
  place(0, 0);
  restyle();
}

bool Wordmark::dark() const { return palette().color(QPalette::Window).lightness() < 128; }

bool Wordmark::set_curtain_width(double value) {
  if (!model_.set_curtain_width(value)) return false;
  if (model_.curtain_width() <= 0) curtains_ = {};
  last_ = {};
  place(left_, top_);
  QMetaObject::invokeMethod(
      this, [this] { draw(); }, Qt::QueuedConnection);
  return true;
}

void Wordmark::place(double left, double top) {
  left_ = left;
  top_ = top;
  const int curtain = static_cast<int>(model_.curtain_width());
  setGeometry(static_cast<int>(left) - curtain, static_cast<int>(top),
              static_cast<int>(kit::WordmarkModel::width) + 2 * curtain,
              static_cast<int>(kit::WordmarkModel::height));
  text_->setGeometry(curtain, 0, static_cast<int>(kit::WordmarkModel::width),
                     static_cast<int>(kit::WordmarkModel::height));
}

void Wordmark::set(kit::StatusChip chip, bool sharing, bool animations, bool window_visible) {
  if (model_.set(chip, sharing, animations, window_visible)) restyle();
  update_rendering();
}

void Wordmark::restyle() {
  const bool d = dark();
  const auto colors = kit::WordmarkColors::for_chip(model_.chip(), d);
  const auto style = kit::WordmarkStyle::of(colors, d);
  set_gradient_text(text_, css(style.stops[0]), css(style.stops[1]), css(style.stops[2]));
  if (auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(text_->graphicsEffect())) {
    shadow->setColor(QColor(style.shadow.r, style.shadow.g, style.shadow.b, style.shadow.a));
  }
  draw();
}

void Wordmark::update_rendering() {
  const bool loaded = isVisible();
  if (model_.moving() && loaded && !rendering_) {
    frames_.start();
    rendering_ = true;
    return;
  }
  if (rendering_ && (!model_.moving() || !loaded)) stop_rendering();
  if (!rendering_) draw();
}

void Wordmark::stop_rendering() {
  if (!rendering_) return;
  frames_.stop();
  rendering_ = false;
}

void Wordmark::draw() {
  const double width = model_.curtain_width();
  if (width <= 0) return;
  PreviewGpu* gpu = PreviewGpu::shared();
  if (!gpu) return;
  const renderer::Shader* program = gpu->own_shader("aurora");
  if (!program) return;
  const double time = model_.frame_time(stopwatch_seconds());
  const double scale = devicePixelRatioF();
  const auto w = static_cast<std::uint32_t>(std::lround(width * scale));
  const auto h = static_cast<std::uint32_t>(std::lround(kit::WordmarkModel::height * scale));
  const bool d = dark();
  const auto colors = kit::WordmarkColors::for_chip(model_.chip(), d);
  bool drawn = false;
  for (int side = 0; side < 2; ++side) {
    const auto block = kit::CurtainBlock::make(w, h, time, side, scale, d, colors);
    // A still frame already shown is the same picture: nothing to draw.
    if (!curtains_[side].isNull() && last_[side] == block.values) continue;
    auto image = gpu->draw_own(*program, block.values, w, h);
    if (!image) {
      // A lost device is made again for every drawing of it; this frame is drawn again on the
      // next turn (the curtains already shown stay until then).
      last_ = {};
      PreviewGpu::check_lost();
      break;
    }
    last_[side] = block.values;
    drawn = true;
    curtains_[side] = to_qimage(*image);
    curtains_[side].setDevicePixelRatio(scale);
  }
  if (!drawn) return;
  ++draws_;
  update();
}

void Wordmark::paintEvent(QPaintEvent*) {
  const int curtain = static_cast<int>(model_.curtain_width());
  if (curtain <= 0) return;
  QPainter p(this);
  if (!curtains_[0].isNull()) p.drawImage(QPoint(0, 0), curtains_[0]);
  if (!curtains_[1].isNull()) {
    p.drawImage(QPoint(curtain + static_cast<int>(kit::WordmarkModel::width), 0), curtains_[1]);
  }
}

void Wordmark::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange) restyle();
  QWidget::changeEvent(event);
}

}  // namespace quillmere::configurator
