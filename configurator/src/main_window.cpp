// The Configurator's window: title bar, connecting ring, navigation shell and feedback panel.
// Every refresh asks the kit's window model for the frame to show and only sets the widgets from
// it.

#include "quillmere/configurator/main_window.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "group_widgets.hpp"
#include "icons.hpp"
#include "node_model.hpp"
#include "page_actions.hpp"
#include "quillmere/configurator_kit/join_links.hpp"
#include "quillmere/configurator_kit/status_card_rules.hpp"
#include "quillmere/configurator_kit/update_notice.hpp"
#include "quillmere/configurator_kit/window_texts.hpp"
#include "status_cards.hpp"
#include "style_table.hpp"
#include "update_indicator.hpp"
#include "window_frame.hpp"
#include "wordmark_widget.hpp"

namespace quillmere::configurator {

namespace {

const kit::Loc& loc() { return kit::Loc::current(); }
QString msg_text(kit::Msg id) { return QString::fromUtf8(loc()[id]); }
QString qs(const std::string& s) { return QString::fromStdString(s); }

bool is_dark(const QWidget* w) { return w->palette().color(QPalette::Window).lightness() < 128; }

// The icon of the navigation item at `index` (Group, Arrangement, Portal, Settings, Feedback).
char32_t item_glyph(int index) {
  constexpr char32_t glyphs[] = {glyph::people, glyph::monitor, glyph::colour, glyph::settings,
                                 glyph::feedback};
  return glyphs[index];
}

// A small filled dot (a ring for the inactive look) for the title bar's chip.
QIcon dot_icon(const QColor& colour, bool ring) {
  QPixmap pixmap(20, 20);
  pixmap.setDevicePixelRatio(2.0);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  if (ring) {
    p.setPen(QPen(colour, 1.5));
  } else {
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
  }
  p.drawEllipse(QRectF(1.5, 1.5, 7, 7));
  return QIcon(pixmap);
}

constexpr int title_bar_height = 48;
constexpr int caption_width = 46;

}  // namespace

// ---- LockMark

LockMark::LockMark(QWidget* parent) : QToolButton(parent) {
  setAutoRaise(true);
  setIconSize(QSize(12, 12));
  setFixedHeight(20);
  connect(this, &QToolButton::clicked, this, [this] {
    if (auto* lock = SessionLock::of(this)) lock->toggle();
  });
  apply(false);
}

void LockMark::show_state(LockState state) {
  apply(state.visible);
  const auto look = kit::LockMark::look(state.locked);
  setIcon(glyph_icon(look.glyph, palette().color(QPalette::ButtonText), 12));
  setProperty("glyph", static_cast<uint>(look.glyph));
  const QString name = msg_text(look.accessible_name);
  setAccessibleName(name);
  setToolTip(name);
}

void LockMark::set_reserve_space(bool reserve) {
  reserve_ = reserve;
  if (reserve) {
    setFixedWidth(14);
  } else {
    setMinimumWidth(0);
    setMaximumWidth(QWIDGETSIZE_MAX);
  }
  apply(false);
}

void LockMark::apply(bool visible) {
  visible_ = visible;
  // A hidden badge with reserved space keeps its 14 units but is inert and invisible.
  setVisible(visible || reserve_);
  setEnabled(visible);
  setFocusPolicy(visible ? Qt::TabFocus : Qt::NoFocus);
  setAttribute(Qt::WA_TransparentForMouseEvents, !visible);
  setProperty("opacity", visible ? 1 : 0);
  if (!visible) setIcon(QIcon());
  setAccessibleName(visible ? accessibleName() : QString());
}

// ---- SessionLock

SessionLock::SessionLock(std::unique_ptr<kit::SessionElevation> lock, asio::any_io_executor pool,
                         QObject* parent)
    : QObject(parent), lock_(std::move(lock)), pool_(std::move(pool)) {}

SessionLock::~SessionLock() {
  close();
  // The changes use the unlock and this object: they end before either goes (the window has
  // waited for them already; a change that does not end within 5 s is left, as the window does).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!finished() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

SessionLock* SessionLock::of(const QObject* object) {
  for (const QObject* o = object; o; o = o->parent()) {
    if (auto* lock = qobject_cast<SessionLock*>(const_cast<QObject*>(o))) return lock;
    if (auto* lock = o->findChild<SessionLock*>(QString(), Qt::FindDirectChildrenOnly)) return lock;
  }
  return nullptr;
}

void SessionLock::toggle() {
  if (!lock_ || closed_) return;
  run([this] { return lock_->toggle_async(); }, {});
}

void SessionLock::run_protected(kit::SessionElevation::Check still_wanted, std::string request_type,
                                kit::SessionElevation::Action action,
                                std::optional<kit::SessionElevation::Confirmation> confirmation,
                                Done done) {
  if (!lock_ || closed_) return;
  run(
      [this, still_wanted = std::move(still_wanted), request_type = std::move(request_type),
       action = std::move(action), confirmation = std::move(confirmation)] {
        return lock_->run_protected_async(still_wanted, request_type, action, confirmation);
      },
      std::move(done));
}

void SessionLock::run(std::function<asio::awaitable<std::optional<kit::IpcFailure>>()> work,
                      Done done) {
  std::erase_if(changes_, [](const base::async::Task& t) { return t.finished(); });
  // Until it ends, the change counts as under way here, whatever the pool has begun of it.
  ++busy_;
  changes_.push_back(configurator::run_on_pool(
      pool_, "quillmere::configurator::window", this, std::move(work),
      [this, done = std::move(done)](std::optional<kit::IpcFailure> failure) {
        --busy_;
        if (failure && !closed_) Q_EMIT failed(*failure);
        if (done) done(failure);
        Q_EMIT busy_changed();
      }));
  Q_EMIT busy_changed();  // the lock shows the change under way
}

void SessionLock::close() {
  closed_ = true;
  for (auto& c : changes_) c.abort();
}

bool SessionLock::finished() const {
  return std::all_of(changes_.begin(), changes_.end(),
                     [](const base::async::Task& t) { return t.finished(); });
}

void SessionLock::set_action(QAbstractButton* button, LockMark* badge, std::optional<QString> t,
                             LockState state) {
  button->setVisible(t.has_value());
  button->setText(t.value_or(QString()));
  button->setAccessibleName(t.value_or(QString()));
  if (badge) badge->show_state(t ? state : LockState{});
}

QWidget* SessionLock::show_message(QWidget* at, const QString& message) {
  if (!at || !at->isVisible()) return nullptr;
  auto* popup = new QFrame(at->window(), Qt::Popup);
  popup->setAttribute(Qt::WA_DeleteOnClose);
  popup->setFrameShape(QFrame::StyledPanel);
  auto* layout = new QVBoxLayout(popup);
  auto* label = new QLabel(message, popup);
  label->setWordWrap(true);
  label->setMaximumWidth(280);
  layout->addWidget(label);
  popup->adjustSize();
  popup->move(at->mapToGlobal(QPoint(at->width() - popup->width(), at->height())));
  popup->show();
  return popup;
}

QLabel* Dialogs::set_title(QDialog* dialog, QVBoxLayout* layout, const QString& title) {
  dialog->setWindowTitle(title);
  // Without a window manager's frame the dialog still stands apart from the page behind it.
  set_look(dialog, "dialog");
  auto* heading = new QLabel(title, dialog);
  heading->setObjectName("dialogTitle");
  heading->setWordWrap(true);
  QFont font = heading->font();
  font.setPointSizeF(font.pointSizeF() * 1.35);
  font.setWeight(QFont::DemiBold);
  heading->setFont(font);
  heading->setContentsMargins(0, 0, 0, 8);
  layout->insertWidget(0, heading);
  return heading;
}

void Dialogs::confirm_async(QWidget* root, const QString& title, const QString& message,
                            const QString& primary, std::function<void(bool)> done) {
  if (!root) {
    done(false);
    return;
  }
  auto* dialog = new QDialog(root->window());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto* layout = new QVBoxLayout(dialog);
  set_title(dialog, layout, title);
  auto* label = new QLabel(message, dialog);
  label->setWordWrap(true);
  layout->addWidget(label);
  auto* buttons = new QDialogButtonBox(dialog);
  auto* yes = buttons->addButton(primary, QDialogButtonBox::AcceptRole);
  auto* cancel = buttons->addButton(msg_text(kit::Msg::ActionCancel), QDialogButtonBox::RejectRole);
  yes->setAutoDefault(false);
  cancel->setDefault(true);
  layout->addWidget(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  QObject::connect(dialog, &QDialog::finished, dialog,
                   [done](int result) { done(result == QDialog::Accepted); });
  dialog->open();
  cancel->setFocus();
}

// ---- ShellView

ShellView::ShellView(kit::NodeStore& store, QWidget* parent) : QWidget(parent), store_(store) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  pane_ = new QWidget(this);
  pane_->setObjectName("pane");
  auto* pane_layout = new QVBoxLayout(pane_);
  pane_layout->setContentsMargins(4, 4, 4, 8);
  list_ = new QListWidget(pane_);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setObjectName("navigation");
  for (int i = 0; i < kit::main_tab_count; ++i) {
    const QString t = msg_text(kit::ShellRules::item_text(kit::ShellRules::tab_of(i)));
    auto* item = new QListWidgetItem(t, list_);
    item->setIcon(glyph_icon(item_glyph(i), palette().color(QPalette::WindowText), 16));
    item->setToolTip(t);
    item->setData(Qt::AccessibleTextRole, t);
    item->setSizeHint(QSize(0, 40));
  }
  pane_layout->addWidget(list_, 1);
  badge_ = new QLabel(list_->viewport());
  badge_->setObjectName("badge");
  badge_->setAlignment(Qt::AlignCenter);
  set_look(badge_, "navBadge");
  badge_->hide();

  // The status card at the bottom of the open pane; the window keeps its lock button's look.
  card_ = new StatusCard(pane_);
  card_lock_ = card_->lock_button();
  pane_layout->addWidget(card_);
  pane_->setFixedWidth(static_cast<int>(kit::ShellRules::open_pane_length));
  row->addWidget(pane_);

  auto* right = new QWidget(this);
  auto* column = new QVBoxLayout(right);
  column->setContentsMargins(0, 0, 0, 0);
  banner_ = new QFrame(right);
  banner_->setObjectName("banner");
  set_look(banner_, "banner");
  auto* banner_layout = new QVBoxLayout(banner_);
  banner_title_ = new QLabel(banner_);
  QFont bold = banner_title_->font();
  bold.setBold(true);
  banner_title_->setFont(bold);
  banner_text_ = new QLabel(banner_);
  banner_text_->setWordWrap(true);
  banner_layout->addWidget(banner_title_);
  banner_layout->addWidget(banner_text_);
  banner_->hide();
  column->addWidget(banner_);
  pages_ = new QStackedWidget(right);
  for (int i = 0; i < kit::main_tab_count; ++i) {
    auto* host = new QWidget(pages_);
    host->setObjectName(QStringLiteral("page%1").arg(i));
    auto* l = new QVBoxLayout(host);
    auto* heading =
        new QLabel(msg_text(kit::ShellRules::item_text(kit::ShellRules::tab_of(i))), host);
    QFont big = heading->font();
    big.setPointSizeF(big.pointSizeF() * 1.6);
    big.setWeight(QFont::DemiBold);
    heading->setFont(big);
    l->addWidget(heading);
    l->addStretch(1);
    hosts_[static_cast<std::size_t>(i)] = host;
    pages_->addWidget(host);
  }
  column->addWidget(pages_, 1);
  row->addWidget(right, 1);

  connect(list_, &QListWidget::currentRowChanged, this, [this](int r) {
    if (auto s = model_.list_selected(r)) apply_selection(*s);
  });
  card_->set_store(&store_);
  card_lock_->show_state({true, !store_.is_elevated()});
  select(kit::MainTab::Group);
  update_from_store();
}

void ShellView::apply_selection(const kit::ShellModel::Selection& s) {
  pages_->setCurrentIndex(static_cast<int>(s.page));
}

void ShellView::select(kit::MainTab page) {
  const auto s = model_.select(page);
  if (s.move_list) {
    model_.set_moving(true);
    list_->setCurrentRow(static_cast<int>(s.page));
    model_.set_moving(false);
  }
  apply_selection(s);
}

void ShellView::set_window_visible(bool visible) { model_.set_window_visible(visible); }

void ShellView::set_pending(std::int32_t count) {
  const auto shown = kit::ShellRules::badge(count);
  if (shown) {
    badge_->setText(QString::number(*shown));
    badge_->adjustSize();
    badge_->setMinimumWidth(16);
    place_badge();
    badge_->show();
  } else {
    badge_->hide();
  }
  const QString name = qs(kit::ShellRules::group_accessible_name(loc(), count));
  list_->item(0)->setData(Qt::AccessibleTextRole, name);
}

void ShellView::place_badge() {
  const QRect r = list_->visualItemRect(list_->item(0));
  if (model_.pane_open()) {
    badge_->move(r.right() - badge_->width() - 12, r.center().y() - badge_->height() / 2);
  } else {
    // Closed, the badge sits at the icon's upper right corner rather than over it.
    badge_->move(std::max(r.left(), r.right() - badge_->width() + 2), r.top() + 2);
  }
}

void ShellView::set_feedback_content(QWidget* content) {
  QWidget* host = hosts_[static_cast<std::size_t>(kit::MainTab::Feedback)];
  for (QWidget* child : host->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (child->property("feedback").toBool()) {
      host->layout()->removeWidget(child);
      child->setParent(nullptr);
    }
  }
  if (!content) return;
  content->setProperty("feedback", true);
  auto* layout = static_cast<QVBoxLayout*>(host->layout());
  layout->insertWidget(1, content, 1);
  // The page takes the height the empty host's stretch held.
  layout->setStretch(layout->count() - 1, 0);
}

void ShellView::set_page(kit::MainTab tab, QWidget* content) {
  QWidget* host = hosts_[static_cast<std::size_t>(tab)];
  auto* layout = static_cast<QVBoxLayout*>(host->layout());
  layout->insertWidget(1, content, 1);
  // The page takes the height the empty host's stretch held.
  layout->setStretch(layout->count() - 1, 0);
}

void ShellView::toggle_pane() { set_pane_open(!model_.pane_open()); }

void ShellView::set_pane_open(bool open) {
  pane_->setFixedWidth(static_cast<int>(open ? kit::ShellRules::open_pane_length
                                             : kit::ShellRules::compact_pane_length));
  pane_changed(open);
}

void ShellView::pane_changed(bool open) {
  card_->setVisible(open);
  if (open) card_->update_from_store();
  list_->setVisible(true);
  // Closed, the pane keeps its compact strip of the items' icons without their texts.
  for (int i = 0; i < list_->count(); ++i) {
    const QString t = msg_text(kit::ShellRules::item_text(kit::ShellRules::tab_of(i)));
    list_->item(i)->setText(open ? t : QString());
  }
  const bool changed = model_.pane_changed(open);
  place_badge();
  if (!changed) return;
  if (open) update_from_store();
  Q_EMIT pane_toggled();
}

void ShellView::update_from_store() {
  if (model_.pane_open()) {
    card_->update_from_store();
    card_lock_->show_state({true, !store_.is_elevated()});
    card_lock_->setEnabled(store_.can_toggle_elevation());
  }
  const bool open = kit::ShellRules::banner_open(store_.state(), store_.has_been_connected());
  banner_->setVisible(open);
  if (open) {
    banner_title_->setText(msg_text(kit::Msg::ConnectionLostTitle));
    banner_text_->setText(msg_text(kit::Msg::ConnectionLostHint));
  }
}

void ShellView::showEvent(QShowEvent* e) {
  model_.set_shell_visible(true);
  place_badge();
  QWidget::showEvent(e);
}

void ShellView::hideEvent(QHideEvent* e) {
  model_.set_shell_visible(false);
  QWidget::hideEvent(e);
}

// ---- MainWindow

MainWindow::MainWindow(WindowOptions options)
    : store_(*options.store),
      pool_(options.pool),
      demo_(options.demo),
      animations_(options.animations),
      demo_update_flyout_(options.demo_update_flyout),
      onboarding_presented_(std::move(options.onboarding_presented)),
      onboarding_view_(options.onboarding_view),
      registration_(std::move(options.registration)),
      feedback_(std::move(options.feedback)),
      // The window's NodeModel coalesces its updates (the store's changes and its own).
      model_([](const std::function<void()>&) {}, [] {}),
      node_model_(new NodeModel(*options.store, this)),
      session_lock_(new SessionLock(std::move(options.lock), options.pool, this)) {
  // First of the model's receivers: the window and the shell take a change before the pages.
  connect(node_model_, &NodeModel::changed, this, &MainWindow::apply);
  QString title = msg_text(kit::Msg::WindowTitle);
  if (demo_) title += QStringLiteral(" · ") + msg_text(kit::Msg::DemoBadge);
  setWindowTitle(title);
  setWindowFlag(Qt::FramelessWindowHint);
  resize(1100, 700);
  setWindowIcon(application_icon());

  auto* root = new QWidget(this);
  root->setObjectName("root");
  auto* column = new QVBoxLayout(root);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  setCentralWidget(root);
  build_title_bar();
  column->addWidget(title_bar_);

  content_ = new QWidget(root);
  auto* content_layout = new QVBoxLayout(content_);
  content_layout->setContentsMargins(0, 0, 0, 0);
  // The progress bar in the middle while connecting. Its centring room belongs to it alone:
  // hidden with it, it takes nothing from the shell, which would otherwise sit lower by a share
  // of the spare height and move up whenever a page grows into that share.
  connecting_ = new QWidget(content_);
  auto* centred = new QVBoxLayout(connecting_);
  centred->setContentsMargins(0, 0, 0, 0);
  progress_ = new QProgressBar(connecting_);
  progress_->setRange(0, 0);  // busy
  progress_->setTextVisible(false);
  progress_->setFixedSize(160, 6);
  centred->addStretch(1);
  centred->addWidget(progress_, 0, Qt::AlignCenter);
  centred->addStretch(1);
  content_layout->addWidget(connecting_, 100);
  if (onboarding_view_) {
    onboarding_view_->setParent(content_);
    onboarding_view_->hide();
    content_layout->addWidget(onboarding_view_, 100);
  }
  // The feedback page over the onboarding: its own host and a "Done" button.
  feedback_panel_ = new QWidget(content_);
  auto* panel = new QVBoxLayout(feedback_panel_);
  panel->setContentsMargins(24, 16, 24, 16);
  feedback_done_ = new QPushButton(msg_text(kit::Msg::FeedbackDone), feedback_panel_);
  panel->addWidget(feedback_done_, 0, Qt::AlignLeft);
  feedback_panel_->hide();
  content_layout->addWidget(feedback_panel_, 100);
  connect(feedback_done_, &QPushButton::clicked, this,
          [this] { close_feedback_over_onboarding(); });
  shell_ = new ShellView(store_, content_);
  shell_->hide();
  content_layout->addWidget(shell_, 100);
  column->addWidget(content_, 1);

  connect(session_lock_, &SessionLock::busy_changed, this, [this] {
    update_session_lock();
    queue_update();
  });
  connect(session_lock_, &SessionLock::failed, this, &MainWindow::show_elevation_failure);
  connect(shell_, &ShellView::pane_toggled, this, &MainWindow::apply);
  connect(chip_, &QPushButton::clicked, this, [this] { shell_->set_pane_open(true); });
  connect(pane_toggle_, &QToolButton::clicked, this, [this] { shell_->toggle_pane(); });
  connect(lock_button_, &QToolButton::clicked, session_lock_, &SessionLock::toggle);

  update_session_lock();
  connect(node_model_, &NodeModel::second, this, &MainWindow::tick);
  loop_ = base::async::spawn(pool_, "quillmere::configurator::window",
                             [this] { return store_.run_async(); });
  queue_update();
}

MainWindow::~MainWindow() {
  begin_close();
  wait_for_tasks();
}

void MainWindow::build_title_bar() {
  title_bar_ = new QWidget(centralWidget());
  title_bar_->setObjectName("titleBar");
  title_bar_->setFixedHeight(title_bar_height);
  title_bar_->installEventFilter(this);
  auto* row = new QHBoxLayout(title_bar_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  left_part_ = new QWidget(title_bar_);
  auto* left = new QHBoxLayout(left_part_);
  left->setContentsMargins(4, 0, 0, 0);
  pane_toggle_ = new QToolButton(left_part_);
  pane_toggle_->setAutoRaise(true);
  pane_toggle_->setFixedSize(40, 36);
  pane_toggle_->setIconSize(QSize(16, 16));
  left->addWidget(pane_toggle_);
  demo_badge_ = new QLabel(msg_text(kit::Msg::DemoBadge), left_part_);
  demo_badge_->setObjectName("demoBadge");
  set_look(demo_badge_, "demoBadge");
  demo_badge_->setVisible(demo_);
  left->addWidget(demo_badge_, 0, Qt::AlignVCenter);
  row->addWidget(left_part_);
  row->addStretch(1);

  right_part_ = new QWidget(title_bar_);
  auto* right = new QHBoxLayout(right_part_);
  right->setContentsMargins(0, 0, 0, 0);
  right->setSpacing(4);
  update_indicator_ = new UpdateIndicator(demo_update_flyout_, right_part_);
  right->addWidget(update_indicator_, 0, Qt::AlignVCenter);
  chip_ = new QPushButton(right_part_);
  chip_->setObjectName("statusChip");
  chip_->setFlat(true);
  chip_->setAccessibleDescription(msg_text(kit::Msg::StatusTitlebarShowSidebar));
  right->addWidget(chip_);
  lock_button_ = new QToolButton(right_part_);
  lock_button_->setAutoRaise(true);
  lock_button_->setFixedSize(40, 36);
  right->addWidget(lock_button_);
  row->addWidget(right_part_);
  row->addSpacing(8);

  // The caption buttons stand where the system's would: the bar's right inset.
  for (std::size_t i = 0; i < captions_.size(); ++i) {
    auto* b = new QToolButton(title_bar_);
    b->setAutoRaise(true);
    b->setFixedSize(caption_width, title_bar_height);
    b->setIconSize(QSize(10, 10));
    captions_[i] = b;
    row->addWidget(b);
  }
  connect(captions_[0], &QToolButton::clicked, this, [this] { showMinimized(); });
  connect(captions_[1], &QToolButton::clicked, this, [this] { toggle_maximised(); });
  connect(captions_[2], &QToolButton::clicked, this, [this] { close(); });

  wordmark_ = new Wordmark(title_bar_);
  wordmark_->lower();
  colour_caption_buttons();
}

void MainWindow::colour_caption_buttons() {
  if (!model_.may_touch_window()) return;
  const bool dark = is_dark(this);
  const QColor fg = dark ? Qt::white : Qt::black;
  const QColor inactive = dark ? QColor(140, 140, 140) : QColor(122, 122, 122);
  const QColor colour = isActiveWindow() ? fg : inactive;
  const char32_t glyphs[3] = {glyph::minimise, maximised() ? glyph::restore : glyph::maximise,
                              glyph::close};
  for (std::size_t i = 0; i < captions_.size(); ++i) {
    set_look(captions_[i], dark ? "captionDark" : "caption");
    captions_[i]->setIcon(glyph_icon(glyphs[i], colour, 10));
  }
  pane_toggle_->setIcon(glyph_icon(glyph::navigation, fg, 16));
}

bool MainWindow::maximised() const { return isMaximized() || maximised_by_geometry_; }

void MainWindow::toggle_maximised() {
  if (maximised_by_geometry_) {
    maximised_by_geometry_ = false;
    setGeometry(normal_geometry_);
  } else if (isMaximized()) {
    showNormal();
  } else if (maximise_by_geometry() && screen()) {
    normal_geometry_ = geometry();
    maximised_by_geometry_ = true;
    setGeometry(screen()->availableGeometry());
  } else {
    showMaximized();
  }
  colour_caption_buttons();
}

void MainWindow::update_title_bar_regions() {
  if (!model_.may_touch_window()) return;
  const double scale = devicePixelRatioF();
  const double pane = kit::TitleBarRules::pane_width(frame_.shell_shown, shell_->pane_open());
  const int minimum = kit::TitleBarRules::minimum_width(pane, scale);
  const int logical = static_cast<int>(std::ceil(minimum / scale));
  if (minimumWidth() != logical) setMinimumWidth(logical);
  if (!isMinimized() && !maximised() && width() < logical) resize(logical, height());

  kit::TitleBarMeasures m;
  m.bar_width = title_bar_->width();
  m.left_padding = 0;
  m.left_part_width = left_part_->isVisible() ? left_part_->width() : 0;
  m.left_part_margin = 0;
  m.right_part_width = right_part_->width();
  m.right_part_margin = caption_width * static_cast<double>(captions_.size()) + 8;
  if (auto placed = kit::place_wordmark(m, pane)) {
    wordmark_->set_curtain_width(placed->curtain);
    wordmark_->place(placed->left, (title_bar_height - kit::WordmarkModel::height) / 2);
    fit_chip(static_cast<int>(placed->left) + static_cast<int>(kit::TitleBarRules::wordmark_width));
  }
  // The controls that take clicks inside the bar, in device pixels.
  std::vector<QRect> rects;
  for (QWidget* w :
       std::initializer_list<QWidget*>{pane_toggle_, update_indicator_, chip_, lock_button_}) {
    if (!w->isVisible() || w->width() <= 0) continue;
    const QRect r(w->mapTo(this, QPoint(0, 0)), w->size());
    rects.emplace_back(static_cast<int>(std::nearbyint(r.x() * scale)),
                       static_cast<int>(std::nearbyint(r.y() * scale)),
                       static_cast<int>(std::nearbyint(r.width() * scale)),
                       static_cast<int>(std::nearbyint(r.height() * scale)));
  }
  passthrough_ = std::move(rects);
}

void MainWindow::apply() {
  ++applies_;
  kit::WindowInputs in =
      kit::window_inputs(store_, shell_->pane_open(), session_lock_->elevation());
  in.has_controller = static_cast<bool>(onboarding_presented_);
  // Without a view of the onboarding to show, the shell stays rather than an empty window.
  in.onboarding_presented = onboarding_view_ && onboarding_presented_ && onboarding_presented_();
  frame_ = model_.apply(in);
  connecting_->setVisible(frame_.progress_ring);
  if (onboarding_view_) onboarding_view_->setVisible(frame_.onboarding_shown);
  feedback_panel_->setVisible(frame_.feedback_panel_shown);
  shell_->setVisible(frame_.shell_shown);
  shell_->update_from_store();
  update_session_lock();
  update_title_status();
  update_indicator_->set(kit::UpdateNotice::shown_update(store_.link(), store_.slices()));
  update_wordmark();
  if (frame_.select_group) shell_->select(kit::MainTab::Group);
  shell_->set_pending(frame_.pending);
  update_title_bar_regions();
}

void MainWindow::open_feedback_over_onboarding(QWidget* feedback) {
  if (!feedback || model_.closing()) return;
  shell_->set_feedback_content(nullptr);
  feedback->setParent(feedback_panel_);
  static_cast<QVBoxLayout*>(feedback_panel_->layout())->insertWidget(0, feedback, 1);
  feedback->show();
  feedback_over_ = feedback;
  model_.set_feedback_over_onboarding(true);
  apply();
}

void MainWindow::close_feedback_over_onboarding() {
  if (feedback_over_) {
    feedback_panel_->layout()->removeWidget(feedback_over_);
    shell_->set_feedback_content(feedback_over_);
    feedback_over_->show();
  }
  feedback_over_.clear();
  model_.set_feedback_over_onboarding(false);
  apply();
}

void MainWindow::update_title_status() {
  pane_toggle_->setVisible(frame_.pane_toggle_shown);
  const QString toggle = msg_text(frame_.pane_toggle_name);
  pane_toggle_->setAccessibleName(toggle);
  pane_toggle_->setToolTip(toggle);
  chip_->setVisible(frame_.status_chip_shown);
  lock_button_->setVisible(frame_.lock_button_shown);
  if (frame_.status_chip_shown) {
    const auto overview = store_.overview();
    const QString chip = qs(kit::status_chip_text(loc(), overview));
    // The same dot as the status card's, and the card's summary as the tooltip.
    const int look = kit::StatusCardRules::dot_for(overview.chip);
    chip_->setProperty("dot", look);
    chip_->setIcon(dot_icon(StatusDot::colour_of(look), look == 4));
    chip_text_ = chip;
    chip_->setAccessibleName(chip);
    fit_chip(-1);
    chip_->setToolTip(qs(kit::StatusCardRules::tooltip(loc(), overview)));
  }
}

// The chip keeps 8 units clear of the wordmark, which stays centred: in a narrow window its text
// is cut short with an ellipsis (the whole text stays its accessible name). `wordmark_right` is
// the wordmark's right edge in the bar, or -1 for the last one placed.
void MainWindow::fit_chip(int wordmark_right) {
  if (wordmark_right >= 0) chip_wordmark_right_ = wordmark_right;
  if (!chip_->isVisible() || chip_wordmark_right_ < 0) {
    if (chip_->text() != chip_text_) chip_->setText(chip_text_);
    return;
  }
  // The right part stands flush right: the chip's right edge stays where it is whatever its width.
  const int chip_right = chip_->mapTo(title_bar_, QPoint(chip_->width(), 0)).x();
  const int room = chip_right - (chip_wordmark_right_ + 8);
  // The dot, its gap and the button's own margins around the text.
  const int frame =
      chip_->sizeHint().width() - chip_->fontMetrics().horizontalAdvance(chip_->text());
  const QString shown =
      chip_->fontMetrics().elidedText(chip_text_, Qt::ElideRight, std::max(0, room - frame));
  if (chip_->text() != shown) chip_->setText(shown);
  chip_->setMaximumWidth(std::max(0, room));
}

void MainWindow::update_session_lock() {
  const auto look = kit::lock_button_look(store_.is_elevated(), session_lock_->can_toggle());
  lock_button_->setIcon(glyph_icon(look.glyph, palette().color(QPalette::ButtonText), 16));
  lock_button_->setProperty("glyph", static_cast<uint>(look.glyph));
  lock_button_->setEnabled(look.enabled);
  const QString name = msg_text(look.name);
  lock_button_->setAccessibleName(name);
  lock_button_->setToolTip(name);
  shell_->card_lock()->show_state({true, !store_.is_elevated()});
  shell_->card_lock()->setEnabled(look.enabled);
}

void MainWindow::update_wordmark() {
  const auto overview = store_.overview();
  wordmark_->set(overview.chip, overview.sharing.value_or(false), animations_,
                 model_.window_visible());
}

void MainWindow::update_window_visible() {
  if (!model_.may_touch_window()) return;
  if (!model_.set_window_visible(isVisible() && !isMinimized())) return;
  shell_->set_window_visible(model_.window_visible());
  update_wordmark();
}

void MainWindow::queue_update() { node_model_->queue(); }

void MainWindow::tick() {
  shell_->set_pending(
      kit::window_inputs(store_, shell_->pane_open(), session_lock_->elevation()).pending);
  update_wordmark();
}

void MainWindow::on_launch(std::optional<std::string> argument) {
  const auto launch =
      model_.on_launch(argument ? std::optional<std::string_view>(*argument) : std::nullopt);
  if (!launch.bring_to_front) return;
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
  if (launch.link) store_.handle_join_link(*launch.link);
}

void MainWindow::begin_close() {
  if (!model_.begin_close()) return;
  node_model_->stop_clock();
  wordmark_->stop_rendering();
  if (loop_.valid()) loop_.abort();
  session_lock_->close();
}

void MainWindow::wait_for_tasks() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto done = [this] {
    if (loop_.valid() && !loop_.finished()) return false;
    return session_lock_->finished();
  };
  while (!done() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool MainWindow::end_session() {
  begin_close();
  return QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

void MainWindow::show_elevation_failure(const kit::IpcFailure& failure) {
  if (model_.closing()) return;
  QWidget* at = lock_button_->isVisible() ? static_cast<QWidget*>(lock_button_)
                                          : static_cast<QWidget*>(shell_->card_lock());
  last_message_ = SessionLock::show_message(at, qs(loc().for_failure(failure)));
}

void MainWindow::closeEvent(QCloseEvent* event) {
  begin_close();
  QMainWindow::closeEvent(event);
}

void MainWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange || event->type() == QEvent::ActivationChange) {
    update_window_visible();
    colour_caption_buttons();
  }
  if (event->type() == QEvent::PaletteChange) colour_caption_buttons();
  QMainWindow::changeEvent(event);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == title_bar_) {
    if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest) {
      QMetaObject::invokeMethod(
          this, [this] { update_title_bar_regions(); }, Qt::QueuedConnection);
    } else if (event->type() == QEvent::MouseButtonPress) {
      // A press on the bar outside its controls moves the window, as the system's bar does, once
      // the pointer moves: the system's move takes the pointer until the button is released, so
      // begun at the press it would swallow the second click of a double-click.
      auto* e = static_cast<QMouseEvent*>(event);
      if (e->button() == Qt::LeftButton) bar_press_ = e->globalPosition().toPoint();
    } else if (event->type() == QEvent::MouseMove) {
      auto* e = static_cast<QMouseEvent*>(event);
      if (bar_press_ && (e->buttons() & Qt::LeftButton) &&
          (e->globalPosition().toPoint() - *bar_press_).manhattanLength() >=
              QApplication::startDragDistance()) {
        bar_press_.reset();
        if (windowHandle()) windowHandle()->startSystemMove();
      }
    } else if (event->type() == QEvent::MouseButtonRelease) {
      bar_press_.reset();
    } else if (event->type() == QEvent::MouseButtonDblClick) {
      bar_press_.reset();
      if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) toggle_maximised();
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  update_window_visible();
}

void MainWindow::hideEvent(QHideEvent* event) {
  QMainWindow::hideEvent(event);
  update_window_visible();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  update_title_bar_regions();
}

}  // namespace quillmere::configurator
