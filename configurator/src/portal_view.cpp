// The Portal page: the stage playing the Group's Portal, its name row, the Hop choice and the grid.

#include "portal_view.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainterPath>
#include <QRegion>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

#include "quillmere/base/async/run_on.hpp"
#include "quillmere/configurator_kit/loc/loc.hpp"
#include "quillmere/configurator_kit/protected_actions.hpp"
#include "quillmere/ipc/request_table.hpp"
#include "style_table.hpp"

namespace quillmere::configurator {

namespace {

const kit::Loc& loc() { return kit::Loc::current(); }
QString msg_text(kit::Msg id) { return QString::fromUtf8(loc()[id]); }
QString qs(const std::string& s) { return QString::fromStdString(s); }

constexpr kit::PortalChoiceMode mode_table[] = {kit::PortalChoiceMode::Same,
                                                kit::PortalChoiceMode::RandomFavourite,
                                                kit::PortalChoiceMode::RandomAll};

// The Portal requests leave through the store on the pool; their answers resume on the page's
// loop, whatever thread the store completes them on.
class PoolPortalStore final : public kit::PortalStore {
 public:
  using Sent = asio::awaitable<std::optional<kit::IpcFailure>>;
  PoolPortalStore(kit::NodeStore& store, asio::any_io_executor pool)
      : inner_(store), pool_(std::move(pool)) {}
  std::optional<kit::PortalCatalogueState> catalogue() const override { return inner_.catalogue(); }
  bool connected() const override { return inner_.connected(); }
  Sent set_portal_choice_async(kit::PortalChoiceMode mode, std::string portal) override {
    return on_pool(inner_.set_portal_choice_async(mode, std::move(portal)));
  }
  Sent set_favourite_async(std::string portal, bool favourite) override {
    return on_pool(inner_.set_favourite_async(std::move(portal), favourite));
  }
  Sent set_portal_style_async(std::string portal,
                              std::vector<std::pair<std::string, double>> values) override {
    return on_pool(inner_.set_portal_style_async(std::move(portal), std::move(values)));
  }
  Sent reset_portal_style_async(std::string portal) override {
    return on_pool(inner_.reset_portal_style_async(std::move(portal)));
  }
  Sent edit_palettes_async(std::string portal, kit::PaletteEdit edit) override {
    return on_pool(inner_.edit_palettes_async(std::move(portal), std::move(edit)));
  }
  Sent reload_portals_async() override { return on_pool(inner_.reload_portals_async()); }

 private:
  Sent on_pool(Sent op) {
    auto running = base::async::run_on(pool_, std::move(op));
    co_return co_await std::move(running);
  }
  kit::NodePortalStore inner_;
  asio::any_io_executor pool_;
};

// The UI thread's loop for the page's coroutines: process-lived (answers may still arrive from
// the pool after a page is gone), turned by the Qt loop.
asio::io_context& ui_loop() {
  static asio::io_context* io = [] {
    auto* context = new asio::io_context(1);
    auto* turn = new QTimer(qApp);
    turn->setInterval(4);
    QObject::connect(turn, &QTimer::timeout, [context] {
      context->restart();
      context->poll();
    });
    turn->start();
    return context;
  }();
  return *io;
}

}  // namespace

PortalView::PortalView(kit::NodeStore& store, asio::any_io_executor pool, QWidget* parent)
    : QWidget(parent), store_(store) {
  portal_store_ = std::make_unique<PoolPortalStore>(store, pool);
  model_ = std::make_unique<kit::PortalPickerModel>(*portal_store_, ui_loop().get_executor());
  programs_ = std::make_unique<kit::PreviewPrograms>(kit::PreviewPrograms::Fetch(
      [&store, pool](std::string portal) -> asio::awaitable<kit::PortalProgramAnswer> {
        auto asking = base::async::run_on(pool, store.get_portal_program_async(std::move(portal)));
        co_return co_await std::move(asking);
      }));

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  auto* header = new QWidget(this);
  auto* h = new QVBoxLayout(header);
  h->setContentsMargins(20, 12, 20, 10);
  h->setSpacing(10);
  h->addWidget(build_stage());
  h->addWidget(build_name_row());
  h->addWidget(build_mode_row());
  error_line_ = new QWidget(header);
  auto* el = new QHBoxLayout(error_line_);
  el->setContentsMargins(0, 0, 0, 0);
  el->setSpacing(6);
  auto* icon = new QLabel(QString::fromUtf8("\u26A0"), error_line_);
  PortalStyles::apply(icon, "CriticalIcon");
  error_text_ = new QLabel(error_line_);
  PortalStyles::apply(error_text_, "CriticalText");
  error_text_->setWordWrap(true);
  el->addWidget(icon);
  el->addWidget(error_text_, 1);
  error_line_->setVisible(false);
  h->addWidget(error_line_);
  root->addWidget(header);
  root->addWidget(PortalStyles::divider(this));
  body_ = new QWidget(this);
  auto* bl = new QVBoxLayout(body_);
  bl->setContentsMargins(0, 0, 0, 0);
  grid_ = new PortalGrid(
      *model_, *portal_store_, *programs_,
      [this](asio::awaitable<void> work) { start(std::move(work)); }, body_);
  grid_->setVisible(false);
  bl->addWidget(grid_);
  error_state_ = new PortalErrorState(*model_, body_);
  error_state_->setVisible(false);
  bl->addWidget(error_state_);
  root->addWidget(body_, 1);
  footer_ = new PortalFooter(*model_, this);
  root->addWidget(footer_);
  const auto reload = [this] { start(model_->reload_async()); };
  connect(error_state_, &PortalErrorState::reload_requested, this, reload);
  connect(footer_, &PortalFooter::reload_requested, this, reload);

  flyout_ = new Flyout(this, "CustomisePresenter");
  connect(flyout_, &Flyout::closed, this, [this] {
    open_panel_ = nullptr;
    flyout_->set_content(nullptr);
  });
  connect(customise_, &QPushButton::clicked, this, [this] { open_customise(); });

  auto* find = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), this);
  find->setContext(Qt::WidgetWithChildrenShortcut);
  connect(find, &QShortcut::activated, this,
          [this] { search_->setFocus(Qt::ShortcutFocusReason); });

  // The model and the programs raise their changes on the page's loop, which runs on this thread.
  model_->on_changed([this] {
    if (!closing_) update_from_store();
  });
  model_->on_drafts_changed([this](const std::string& key) {
    if (!closing_) update_drafts(key);
  });
  programs_->on_changed([this] {
    if (!closing_) update_from_store();
  });
  caption_timer_.setInterval(250);
  connect(&caption_timer_, &QTimer::timeout, this, [this] { update_caption(); });
  update_from_store();
}

PortalView::~PortalView() {
  closing_ = true;
  caption_timer_.stop();
  for (auto& t : tasks_) t.abort();
  // The model's coroutines end on the page's loop before the model goes.
  QElapsedTimer waited;
  waited.start();
  const auto busy = [this] {
    return std::any_of(tasks_.begin(), tasks_.end(), [](const auto& t) { return !t.finished(); });
  };
  while (busy() && waited.elapsed() < 3000) {
    ui_loop().restart();
    ui_loop().run_for(std::chrono::milliseconds(5));
  }
}

void PortalView::run_ready() {
  ui_loop().restart();
  ui_loop().poll();
}

void PortalView::start(asio::awaitable<void> work) {
  std::erase_if(tasks_, [](const auto& t) { return t.finished(); });
  tasks_.push_back(
      base::async::spawn(ui_loop(), "quillmere::configurator::portal", std::move(work)));
}

QWidget* PortalView::build_stage() {
  stage_ = new QWidget(this);
  stage_->setFixedHeight(140);
  stage_->setAccessibleName(msg_text(kit::Msg::PortalStageLabel));
  stage_->installEventFilter(this);
  RoundClip::apply(stage_, 10);
  auto* grid = new QGridLayout(stage_);
  grid->setContentsMargins(0, 0, 0, 0);
  preview_ = new PreviewSceneView(false, stage_);
  // The stage's own name says what the picture shows.
  AccessibilityView::set_raw(preview_);
  grid->addWidget(preview_, 0, 0);
  pool_empty_ = new QWidget(stage_);
  pool_empty_->setObjectName("poolEmpty");
  pool_empty_->setAttribute(Qt::WA_StyledBackground);
  set_look(pool_empty_, "poolEmpty");
  auto* pl = new QHBoxLayout(pool_empty_);
  pl->setContentsMargins(10, 3, 10, 4);
  pl->setSpacing(6);
  pl->addWidget(new QLabel(QString::fromUtf8("\u26A0"), pool_empty_));
  auto* words = new QLabel(msg_text(kit::Msg::PortalStageEmptyPool), pool_empty_);
  QFont f = words->font();
  f.setWeight(QFont::DemiBold);
  words->setFont(f);
  pl->addWidget(words);
  grid->addWidget(pool_empty_, 0, 0, Qt::AlignRight | Qt::AlignTop);
  grid->setContentsMargins(8, 8, 8, 8);
  preview_->setParent(stage_);
  grid->removeWidget(preview_);
  preview_->setGeometry(stage_->rect());
  preview_->lower();
  pool_empty_->setVisible(false);
  return stage_;
}

QWidget* PortalView::build_name_row() {
  auto* row = new QWidget(this);
  row->setMinimumHeight(32);
  auto* l = new QHBoxLayout(row);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(10);
  headline_ = new ElidedLabel(" ", row);
  QFont f = headline_->font();
  f.setPixelSize(15);
  f.setWeight(QFont::DemiBold);
  headline_->setFont(f);
  headline_->setMaximumWidth(260);
  headline_->setAccessibleDescription("heading 2");
  // The badge sits in a cell as wide as its widest text, so that the star after it stays where it
  // is when the badge changes its words.
  auto* badge_cell = new QWidget(row);
  auto* bc = new QHBoxLayout(badge_cell);
  bc->setContentsMargins(0, 0, 0, 0);
  badge_ = new Badge(badge_cell);
  bc->addWidget(badge_, 0, Qt::AlignLeft | Qt::AlignVCenter);
  badge_->ensurePolished();
  int widest = 0;
  for (const kit::Msg m :
       {kit::Msg::PortalBadgeInUse, kit::Msg::PortalBadgeInPool, kit::Msg::PortalBadgeNotInPool,
        kit::Msg::PortalBadgeNotOnThisPc, kit::Msg::PortalBadgeUnavailable}) {
    badge_->setText(msg_text(m));
    widest = std::max(widest, badge_->sizeHint().width());
  }
  badge_->setText({});
  badge_cell->setFixedWidth(widest);
  star_ = new StarButton(false, row);
  caption_ = PortalStyles::secondary_line({}, row);
  customise_host_ = new QWidget(row);
  auto* hl = new QHBoxLayout(customise_host_);
  hl->setContentsMargins(0, 0, 0, 0);
  customise_ = new QPushButton(msg_text(kit::Msg::PortalCustomiseButton), customise_host_);
  customise_->setDefault(true);
  set_look(customise_, "portalAccent");
  hl->addWidget(customise_);
  l->addWidget(headline_);
  l->addWidget(badge_cell);
  l->addWidget(star_, 0, Qt::AlignVCenter);
  l->addWidget(caption_, 1);
  l->addWidget(customise_host_, 0, Qt::AlignVCenter);
  connect(star_, &QPushButton::clicked, this, [this] {
    const auto selected = model_->picker().selected();
    if (!selected || !selected->key) return;
    start([](kit::PortalPickerModel& m, kit::PortalStore& s, std::string key,
             bool favourite) -> asio::awaitable<void> {
      auto sending = s.set_favourite_async(std::move(key), favourite);
      auto running = m.run_async(std::move(sending));
      co_await std::move(running);
    }(*model_, *portal_store_, *selected->key, !selected->favourite));
  });
  return row;
}

QWidget* PortalView::build_mode_row() {
  mode_row_ = new QWidget(this);
  auto* l = new QHBoxLayout(mode_row_);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(10);
  mode_label_ = PortalStyles::secondary_line(msg_text(kit::Msg::PortalModeLabel), mode_row_);
  segments_ = new Segments(
      msg_text(kit::Msg::PortalModeLabel),
      {{msg_text(kit::Msg::PortalModeSame), msg_text(kit::Msg::PortalModeSameHelp)},
       {msg_text(kit::Msg::PortalModeRandomFavourite),
        msg_text(kit::Msg::PortalModeRandomFavouriteHelp)},
       {msg_text(kit::Msg::PortalModeRandomAll), msg_text(kit::Msg::PortalModeRandomAllHelp)}},
      mode_row_);
  connect(segments_, &Segments::chosen, this, [this](int i) {
    if (i < 0 || i > 2) return;
    start(model_->set_mode_async(mode_table[i]));
  });
  search_ = new QLineEdit(mode_row_);
  search_->setPlaceholderText(msg_text(kit::Msg::PortalSearchPrompt));
  search_->setAccessibleName(msg_text(kit::Msg::PortalSearchLabel));
  search_->setClearButtonEnabled(false);
  search_->installEventFilter(this);
  connect(search_, &QLineEdit::textChanged, this, [this] { update_from_store(); });
  l->addWidget(mode_label_);
  l->addWidget(segments_);
  l->addStretch(1);
  l->addWidget(search_, 0, Qt::AlignVCenter);
  mode_row_->installEventFilter(this);
  return mode_row_;
}

void PortalView::fit_search() {
  const double room = mode_row_->width() - mode_label_->width() - segments_->width() - 3 * 10.0 - 8;
  const int width = static_cast<int>(std::clamp(room, 96.0, 170.0));
  if (std::abs(search_->width() - width) > 0 || search_->minimumWidth() != width)
    search_->setFixedWidth(width);
}

bool PortalView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == search_ && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && !search_->text().isEmpty()) {
    search_->clear();
    return true;
  }
  if (watched == mode_row_ && event->type() == QEvent::Resize) fit_search();
  if (watched == stage_ && event->type() == QEvent::Resize) preview_->setGeometry(stage_->rect());
  return QWidget::eventFilter(watched, event);
}

void PortalView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fit_search();
}

void PortalView::set_active(bool active, bool window_visible) {
  active_ = active;
  window_visible_ = window_visible;
  update_live();
}

// Spontaneous events too: minimising the window hides the page without making it invisible.
void PortalView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  shown_ = true;
  caption_timer_.start();
  update_live();
}

void PortalView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  shown_ = false;
  caption_timer_.stop();
  update_live();
}

void PortalView::update_live() {
  const bool live = active_ && window_visible_ && shown_;
  if (live == live_) return;
  live_ = live;
  preview_->set_live(live_);
  grid_->set_live(live_);
  // Going still only stops the playback: the hide may come from the window's own teardown, when
  // rebuilding the cards would put widgets into a window that is being destroyed.
  if (live_) update_from_store();
}

std::optional<kit::PickerPortal> PortalView::stage_portal(const kit::PortalPicker& picker) const {
  if (auto selected = picker.selected()) return selected;
  if (picker.choice_missing())
    for (const auto& p : picker.portals())
      if (p.key == std::optional<std::string>("spiral")) return p;
  return std::nullopt;
}

void PortalView::update_from_store() {
  // A refresh asked for while one runs (the preview may turn the event loop) runs after it.
  if (updating_) {
    again_ = true;
    return;
  }
  updating_ = true;
  do {
    again_ = false;
    refresh();
  } while (again_);
  updating_ = false;
}

void PortalView::refresh() {
  const auto slices = store_.slices();
  if (slices.portal_catalogue) {
    if (!last_catalogue_ || !(*last_catalogue_ == slices.portal_catalogue->portals)) {
      last_catalogue_ = slices.portal_catalogue->portals;
      model_->settle();
    }
  }
  const kit::PortalPicker& picker = model_->picker();
  setEnabled(store_.link() == kit::NodeLink::Connected);

  const auto portal = stage_portal(picker);
  preview_->set_subject(portal ? kit::PortalSubjects::subject(*portal, *model_, *programs_, false)
                               : nullptr);
  preview_->set_live(live_);
  if (portal) start(programs_->load_async(*portal));
  pool_empty_->setVisible(picker.pool_is_empty());
  update_name_row(picker);

  const auto mode = picker.choice().mode;
  for (int i = 0; i < 3; ++i)
    if (mode_table[i] == mode && picker.state() != kit::PickerState::Waiting)
      segments_->set_selected(i);
  segments_->set_enabled(picker.state() == kit::PickerState::Ready);
  search_->setVisible(picker.state() != kit::PickerState::Empty);
  const auto& failure = model_->failure();
  error_line_->setVisible(failure.has_value());
  if (failure) error_text_->setText(qs(loc().for_failure(*failure)));
  grid_->setVisible(picker.state() == kit::PickerState::Ready);
  error_state_->setVisible(picker.state() == kit::PickerState::Empty);
  grid_->set_live(live_);
  const bool locked = store_.requires_unlock(ipc::request_types::ReloadPortals);
  if (picker.state() == kit::PickerState::Ready) grid_->update_from(picker, search_->text());
  if (picker.state() == kit::PickerState::Empty) error_state_->update_from(locked);
  footer_->update_from(picker, locked);

  if (open_panel_) {
    const auto selected = picker.selected();
    if (selected && selected->key == open_panel_->portal_key())
      open_panel_->update_from(*selected);
    else
      flyout_->hide();
  }
}

void PortalView::open_customise() {
  const auto selected = model_->picker().selected();
  if (!selected || !window()) return;
  auto* panel = new CustomisePanel(
      *model_, *portal_store_, [this](asio::awaitable<void> work) { start(std::move(work)); },
      *selected, [this] { return stage_bounds(); });
  panel->set_host_window(window());
  const int y = customise_->mapTo(window(), QPoint(0, customise_->height())).y();
  panel->setMaximumHeight(std::clamp(window()->height() - y - 20, 0, 460));
  flyout_->set_content(panel);
  open_panel_ = panel;
  flyout_->show_at(customise_, Flyout::Placement::BottomEdgeAlignedRight);
}

kit::Bounds PortalView::stage_bounds() const {
  const QPoint at = stage_->mapTo(stage_->window(), QPoint(0, 0));
  const double w = stage_->width(), h = stage_->height();
  if (w < 0)
    return {double(at.x()), double(at.y()), -std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity()};
  return {double(at.x()), double(at.y()), at.x() + w, at.y() + h};
}

void PortalView::update_name_row(const kit::PortalPicker& picker) {
  caption_->setVisible(true);
  star_->setVisible(true);
  badge_->setVisible(true);
  const auto selected = picker.selected();
  switch (picker.state()) {
    case kit::PickerState::Waiting:
      headline_->setText(" ");
      caption_->setVisible(false);
      star_->setVisible(false);
      badge_->setVisible(false);
      break;
    case kit::PickerState::Empty:
      headline_->setText(msg_text(kit::Msg::PortalNameNoPortals));
      badge_->set(msg_text(kit::Msg::PortalBadgeUnavailable), BadgeTone::Error);
      star_->setVisible(false);
      caption_->setText(msg_text(kit::Notices::spiral_skipped(model_->skipped())
                                     ? kit::Msg::PortalNameNoSpiralHint
                                     : kit::Msg::PortalNameNoPortalsHint));
      break;
    case kit::PickerState::Ready:
      if (selected) {
        const QString name = qs(selected->name.value_or(std::string()));
        headline_->setText(name);
        switch (picker.choice().mode) {
          case kit::PortalChoiceMode::RandomFavourite:
            if (picker.in_pool(selected->key.value_or(std::string())))
              badge_->set(msg_text(kit::Msg::PortalBadgeInPool), BadgeTone::Accent);
            else
              badge_->set(msg_text(kit::Msg::PortalBadgeNotInPool), BadgeTone::Neutral);
            break;
          case kit::PortalChoiceMode::RandomAll:
            badge_->set(msg_text(kit::Msg::PortalBadgeInPool), BadgeTone::Accent);
            break;
          default:
            badge_->set(msg_text(kit::Msg::PortalBadgeInUse), BadgeTone::Accent);
        }
        star_->set(selected->favourite, name);
        update_caption();
      } else {
        headline_->setText(qs(picker.choice().portal.value_or(std::string())));
        badge_->set(msg_text(kit::Msg::PortalBadgeNotOnThisPc), BadgeTone::Neutral);
        star_->setVisible(false);
        caption_->setText(msg_text(kit::Msg::PortalNameMissingHint));
      }
      break;
  }
  headline_->setToolTip(headline_->text());
  customise_->setEnabled(selected.has_value());
  customise_host_->setToolTip(!selected && picker.state() != kit::PickerState::Waiting
                                  ? msg_text(kit::Msg::PortalCustomiseOff)
                                  : QString());
}

void PortalView::update_caption() {
  const kit::PortalPicker& picker = model_->picker();
  if (picker.state() != kit::PickerState::Ready) return;
  const auto selected = picker.selected();
  if (!selected) return;
  const auto palette = picker.stage_palette(*selected, PreviewSceneView::stage_run());
  const QString text = QString::fromStdString(loc().format(
      kit::Msg::PortalNamePalette, {palette && palette->name ? *palette->name : std::string()}));
  if (caption_->text() != text) caption_->setText(text);
}

void PortalView::update_drafts(const std::string& key) {
  const auto portal = stage_portal(model_->picker());
  if (portal && portal->key == key)
    preview_->set_subject(kit::PortalSubjects::subject(*portal, *model_, *programs_, false));
  if (open_panel_ && open_panel_->portal_key() == key)
    if (const auto current = open_panel_->current()) open_panel_->update_drafts(*current);
}

}  // namespace quillmere::configurator
