// The onboarding's widgets: the step rows and buttons, redrawn from the controller each update.

#include "onboarding_view.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "group_widgets.hpp"
#include "icons.hpp"
#include "quillmere/configurator_kit/loc/loc.hpp"
#include "style_table.hpp"

namespace quillmere::configurator {

namespace {

namespace kit = configurator_kit;

// The marks' glyphs and colours: to do, (the ring), done, needs attention, failed.
void draw_mark(QLabel* icon, int mark) {
  char32_t g = glyph::info;
  QColor c(0x80, 0x80, 0x80);
  if (mark == 2) {
    g = glyph::check;
    c = StatusDot::colour_of(0);
  } else if (mark == 3) {
    g = glyph::warning;
    c = QColor(0x9d, 0x5d, 0x00);
  } else if (mark == 4) {
    g = glyph::critical;
    c = StatusDot::colour_of(2);
  }
  icon->setPixmap(glyph_icon(g, c, 20).pixmap(20, 20));
  icon->setProperty("glyph", static_cast<uint>(g));
}

}  // namespace

StepRow::StepRow(QWidget* parent) : QFrame(parent) {
  setObjectName("stepRow");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 12, 16, 12);
  row->setSpacing(12);
  auto* marks = new QWidget(this);
  marks->setFixedSize(24, 24);
  auto* marks_layout = new QHBoxLayout(marks);
  marks_layout->setContentsMargins(0, 0, 0, 0);
  icon_ = new QLabel(marks);
  ring_ = new QProgressBar(marks);
  ring_->setRange(0, 0);
  ring_->setTextVisible(false);
  ring_->setFixedSize(22, 4);
  marks_layout->addWidget(icon_);
  marks_layout->addWidget(ring_);
  row->addWidget(marks, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  title_ = new QLabel(this);
  QFont bold = title_->font();
  bold.setWeight(QFont::DemiBold);
  title_->setFont(bold);
  detail_ = new QLabel(this);
  detail_->setWordWrap(true);
  set_look(detail_, "dim");
  texts->addWidget(title_);
  texts->addWidget(detail_);
  row->addLayout(texts, 1);
  action_ = new QPushButton(this);
  switch_ = new QCheckBox(this);
  row->addWidget(action_, 0, Qt::AlignVCenter);
  row->addWidget(switch_, 0, Qt::AlignVCenter);
  connect(action_, &QPushButton::clicked, this, &StepRow::invoked);
  connect(switch_, &QCheckBox::toggled, this, [this](bool on) {
    if (!setting_) Q_EMIT toggled(on);
  });
  set_divider(false);
}

void StepRow::set_divider(bool on) {
  divider_ = on;
  set_look(this, on ? "stepRowDivided" : "stepRow");
}

void StepRow::show_content(const kit::StepRowContent& r) {
  setVisible(r.visible);
  set_divider(r.divider);
  mark_ = static_cast<int>(r.mark);
  // Exactly one mark shows; the ring only runs for "in progress".
  const bool busy = r.mark == kit::StepMark::InProgress;
  ring_->setVisible(busy);
  ring_->setRange(0, busy ? 0 : 1);
  icon_->setVisible(!busy);
  if (!busy) draw_mark(icon_, mark_);
  title_->setText(qtext(r.title));
  detail_->setText(qtext(r.detail));
  detail_->setVisible(!r.detail.empty());
  action_->setText(qtext(r.action.value_or("")));
  action_->setVisible(r.action.has_value() && !r.switch_visible);
  action_->setEnabled(r.action_enabled);
  setting_ = true;
  switch_->setVisible(r.switch_visible);
  switch_->setChecked(r.switch_on);
  switch_->setEnabled(r.switch_enabled);
  setting_ = false;
}

OnboardingView::OnboardingView(kit::OnboardingController& controller, asio::any_io_executor pool,
                               QWidget* parent)
    : QScrollArea(parent), controller_(controller), pool_(std::move(pool)) {
  setObjectName("onboardingView");
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  content_ = new QWidget(this);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(48, 32, 48, 24);
  column->setSpacing(8);
  title_ = new QLabel(content_);
  QFont big = title_->font();
  big.setPointSizeF(big.pointSizeF() * 1.8);
  big.setWeight(QFont::DemiBold);
  title_->setFont(big);
  subtitle_ = new QLabel(content_);
  subtitle_->setWordWrap(true);
  column->addWidget(title_);
  column->addWidget(subtitle_);
  column->addSpacing(12);
  auto* list = new QFrame(content_);
  list->setObjectName("steps");
  set_look(list, "card");
  auto* rows = new QVBoxLayout(list);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  for (auto& r : rows_) {
    r = new StepRow(list);
    rows->addWidget(r);
  }
  column->addWidget(list);
  auto* buttons = new QHBoxLayout();
  continue_ = new QPushButton(content_);
  continue_->setObjectName("accent");
  set_look(continue_, "accent");
  feedback_ = new QPushButton(content_);
  buttons->addWidget(continue_);
  buttons->addStretch(1);
  buttons->addWidget(feedback_);
  column->addSpacing(12);
  column->addLayout(buttons);
  column->addStretch(1);
  setWidget(content_);

  feedback_->setText(QString::fromUtf8(kit::Loc::current()[kit::Msg::NavFeedback]));
  connect(rows_[kit::OnboardingPage::Service], &StepRow::invoked, this,
          [this] { start([this] { return controller_.install_async(); }); });
  connect(rows_[kit::OnboardingPage::Start], &StepRow::invoked, this,
          [this] { start([this] { return controller_.start_service_async(); }); });
  connect(rows_[kit::OnboardingPage::CrashData], &StepRow::toggled, this,
          [this](bool on) { controller_.set_crash_data_choice(on); });
  connect(continue_, &QPushButton::clicked, this, [this] {
    start([this]() -> asio::awaitable<void> {
      auto continuing = controller_.continue_async();
      [[maybe_unused]] const bool left = co_await std::move(continuing);
    });
  });
  connect(feedback_, &QPushButton::clicked, this, &OnboardingView::feedback_requested);
  update_from_controller();
}

OnboardingView::~OnboardingView() {
  for (auto& t : tasks_) t.abort();
}

void OnboardingView::start(std::function<asio::awaitable<void>()> work) {
  std::erase_if(tasks_, [](const base::async::Task& t) { return t.finished(); });
  tasks_.push_back(
      base::async::spawn(pool_, "quillmere::configurator::onboarding", std::move(work)));
}

void OnboardingView::update_from_controller() {
  const auto page = kit::OnboardingPage::of(controller_.checklist(), controller_.can_continue(),
                                            controller_.crash_data_choice(),
                                            controller_.crash_data_failure(), kit::Loc::current());
  title_->setText(qtext(page.title));
  subtitle_->setText(qtext(page.subtitle));
  continue_->setText(qtext(page.continue_text));
  continue_->setEnabled(page.continue_enabled);
  for (std::size_t i = 0; i < rows_.size(); ++i) rows_[i]->show_content(page.rows[i]);
}

// Hidden, the view skips the Node model's changes: it catches up as it is shown.
void OnboardingView::showEvent(QShowEvent* e) {
  update_from_controller();
  QScrollArea::showEvent(e);
}

void OnboardingView::resizeEvent(QResizeEvent* e) {
  QScrollArea::resizeEvent(e);
  // Short content fills the visible height.
  content_->setMinimumHeight(viewport()->height());
}

}  // namespace quillmere::configurator
