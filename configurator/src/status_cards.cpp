// The pane's status card and the Group page's This PC card, drawn from the kit's status rules.

#include "status_cards.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "icons.hpp"
#include "page_actions.hpp"
#include "quillmere/configurator_kit/loc/loc.hpp"
#include "quillmere/configurator_kit/loc/loc_status.hpp"
#include "quillmere/configurator_kit/status_card_rules.hpp"
#include "quillmere/ipc/request_table.hpp"
#include "style_table.hpp"

namespace quillmere::configurator {

namespace {

const kit::Loc& loc() { return kit::Loc::current(); }
QString msg(kit::Msg id) { return QString::fromUtf8(loc()[id]); }

void clear_layout(QWidget* w) {
  while (auto* item = w->layout()->takeAt(0)) {
    if (auto* child = item->widget()) child->deleteLater();
    delete item;
  }
}

// The named styles of the cards.
QColor style_colour(std::string_view style) {
  if (style == "Red") return StatusDot::colour_of(2);
  if (style == "Orange") return QColor(0x9d, 0x5d, 0x00);
  if (style == "Blue") return StatusDot::colour_of(3);
  if (style == "Primary") return QApplication::palette().color(QPalette::WindowText);
  return QColor(0x61, 0x61, 0x61);
}

void colour_label(QLabel* l, const QColor& c) { set_text_colour(l, c); }

QLabel* glyph_label(char32_t g, const QColor& c, int size, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setPixmap(glyph_icon(g, c, size).pixmap(size, size));
  l->setProperty("glyph", static_cast<uint>(g));
  l->setFixedSize(size + 2, size + 2);
  return l;
}

}  // namespace

// ---- StatusCard

StatusCard::StatusCard(QWidget* parent) : QFrame(parent) {
  setObjectName("statusCard");
  set_look(this, "card");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 10, 12, 10);
  column->setSpacing(6);

  auto* top = new QHBoxLayout();
  dot_ = new StatusDot(this);
  chip_ = new QLabel(this);
  QFont bold = chip_->font();
  bold.setWeight(QFont::DemiBold);
  chip_->setFont(bold);
  // A long status wraps rather than running under the buttons.
  chip_->setWordWrap(true);
  pause_ = new QToolButton(this);
  pause_->setAutoRaise(true);
  lock_ = new LockMark(this);  // a click toggles the lock
  top->addWidget(dot_);
  top->addWidget(chip_, 1);
  top->addWidget(pause_);
  top->addWidget(lock_);
  column->addLayout(top);

  devices_ = new QWidget(this);
  auto* devices = new QVBoxLayout(devices_);
  devices->setContentsMargins(0, 0, 0, 0);
  devices->setSpacing(2);
  column->addWidget(devices_);
  hint_ = new QLabel(this);
  hint_->setWordWrap(true);
  column->addWidget(hint_);
  warnings_ = new QWidget(this);
  auto* warnings = new QVBoxLayout(warnings_);
  warnings->setContentsMargins(0, 0, 0, 0);
  warnings->setSpacing(2);
  column->addWidget(warnings_);
  online_row_ = new QWidget(this);
  auto* online = new QHBoxLayout(online_row_);
  online->setContentsMargins(0, 0, 0, 0);
  online_ = new QLabel(online_row_);
  online->addWidget(online_);
  column->addWidget(online_row_);
  error_ = new QLabel(this);
  error_->setWordWrap(true);
  colour_label(error_, StatusDot::colour_of(2));
  error_->hide();
  column->addWidget(error_);

  connect(pause_, &QToolButton::clicked, this, [this] { toggle_sharing(); });
  hide();
}

void StatusCard::set_store(kit::NodeStore* store) {
  store_ = store;
  update_from_store();
}

void StatusCard::update_from_store() {
  if (!store_) return;
  const auto o = store_->overview();
  setVisible(o.chip != kit::StatusChip::Pending);
  if (o.chip == kit::StatusChip::Pending) return;
  dot_->set(kit::StatusCardRules::dot_for(o.chip));
  chip_->setText(qtext(kit::StatusCardRules::chip_text(loc(), o)));
  colour_label(chip_, style_colour(kit::StatusCardRules::chip_style(o.chip)));
  chip_->setProperty("style", QString::fromUtf8(kit::StatusCardRules::chip_style(o.chip).data()));

  if (auto key = kit::StatusCardRules::devices_key(o); key != last_devices_) {
    last_devices_ = std::move(key);
    ++device_rebuilds_;
    clear_layout(devices_);
    const QColor tertiary(0x80, 0x80, 0x80);
    for (const auto& line : kit::StatusCardRules::device_lines(loc(), o)) {
      auto* row = new QWidget(devices_);
      auto* h = new QHBoxLayout(row);
      h->setContentsMargins(0, 0, 0, 0);
      h->setSpacing(6);
      if (line.glyph) {
        h->addWidget(glyph_label(line.glyph, tertiary, 10, row));
      } else {
        auto* arrow = new QLabel(QStringLiteral("↳"), row);
        QFont f = arrow->font();
        f.setPixelSize(11);
        arrow->setFont(f);
        colour_label(arrow, tertiary);
        h->addWidget(arrow);
      }
      if (line.this_pc) {
        auto* tag = new QLabel(msg(kit::Msg::StatusCardThisPcTag), row);
        QFont f = tag->font();
        f.setPixelSize(9);
        tag->setFont(f);
        set_look(tag, "tag");
        h->addWidget(tag);
      }
      auto* text = new QLabel(qtext(line.text), row);
      if (!line.this_pc) colour_label(text, QColor(0x61, 0x61, 0x61));
      if (line.tooltip) text->setToolTip(qtext(*line.tooltip));
      text->setAccessibleName(qtext(line.accessible_name));
      h->addWidget(text, 1);
      devices_->layout()->addWidget(row);
    }
  }

  const auto hint = kit::StatusCardRules::hint(o.chip);
  hint_->setText(hint ? msg(*hint) : QString());
  hint_->setVisible(hint.has_value());

  if (auto key = kit::StatusCardRules::warnings_key(o); key != last_warnings_) {
    last_warnings_ = std::move(key);
    clear_layout(warnings_);
    for (const auto& w : kit::StatusCardRules::warning_lines(loc(), o)) {
      auto* row = new QWidget(warnings_);
      auto* h = new QHBoxLayout(row);
      h->setContentsMargins(0, 0, 0, 0);
      h->setSpacing(6);
      const QColor c = style_colour(w.critical ? "Red" : "Orange");
      h->addWidget(glyph_label(glyph::warning, c, 10, row));
      auto* text = new QLabel(qtext(w.text), row);
      QFont f = text->font();
      f.setPixelSize(11);
      text->setFont(f);
      text->setWordWrap(true);
      colour_label(text, c);
      row->setToolTip(qtext(w.full));
      row->setAccessibleName(qtext(w.full));
      h->addWidget(text, 1);
      warnings_->layout()->addWidget(row);
    }
  }
  warnings_->setVisible(!o.warnings.empty());

  const auto online = kit::StatusCardRules::online(loc(), o);
  online_row_->setVisible(online.has_value());
  if (online) {
    online_->setText(qtext(online->value));
    online_row_->setToolTip(qtext(online->tooltip));
    online_row_->setAccessibleName(qtext(online->value));
  }

  pause_->setVisible(o.sharing.has_value());
  const bool sharing = o.sharing.value_or(false);
  const QString pause_name = msg(sharing ? kit::Msg::StatusPauseSharing : kit::Msg::StatusResume);
  const char32_t pause_glyph = sharing ? glyph::pause : glyph::play;
  pause_->setIcon(glyph_icon(pause_glyph, palette().color(QPalette::ButtonText), 14));
  pause_->setProperty("glyph", static_cast<uint>(pause_glyph));
  pause_->setToolTip(pause_name);
  pause_->setAccessibleName(pause_name);
  pause_->setEnabled(!toggling_ && store_->link() == kit::NodeLink::Connected);
}

void StatusCard::toggle_sharing() {
  if (!store_ || toggling_) return;
  toggling_ = true;
  error_->hide();
  pause_->setEnabled(false);
  const bool sharing = store_->overview().sharing.value_or(false);
  kit::NodeStore* store = store_;
  PageAction a;
  a.may_run = [] { return true; };
  a.request_type = sharing ? ipc::request_types::StopMesh : ipc::request_types::StartMesh;
  a.begin = [] { return true; };
  a.request = [store, sharing] {
    return sharing ? store->stop_mesh_async() : store->start_mesh_async();
  };
  a.end = [this](std::optional<kit::IpcFailure> failure) {
    if (failure) {
      error_->setText(qtext(loc().for_failure(*failure)));
      error_->show();
    }
    toggling_ = false;
    update_from_store();
  };
  run_page_action(this, std::move(a));
}

// ---- CopyButton

CopyButton::CopyButton(const QString& address, QWidget* parent)
    : QToolButton(parent), address_(address) {
  setAutoRaise(true);
  setObjectName("copyAddress");
  const QString name =
      QString::fromStdString(loc().format(kit::Msg::NetworkCopyAddress, {address.toStdString()}));
  setToolTip(name);
  setAccessibleName(name);
  setIcon(glyph_icon(glyph::copy, palette().color(QPalette::ButtonText), 14));
  setProperty("glyph", static_cast<uint>(glyph::copy));
  timer_.setSingleShot(true);
  timer_.setInterval(1500);
  connect(&timer_, &QTimer::timeout, this, [this] {
    setIcon(glyph_icon(glyph::copy, palette().color(QPalette::ButtonText), 14));
    setProperty("glyph", static_cast<uint>(glyph::copy));
  });
  connect(this, &QToolButton::clicked, this, [this] {
    QApplication::clipboard()->setText(address_);
    setIcon(glyph_icon(glyph::check, StatusDot::colour_of(0), 14));
    setProperty("glyph", static_cast<uint>(glyph::check));
    timer_.start();  // a second click within 1.5 s restarts it
  });
}

// ---- ThisPcCard

namespace {

AccessRow make_access_row(QWidget* parent, bool with_hint) {
  AccessRow r;
  r.row = new QWidget(parent);
  auto* grid = new QGridLayout(r.row);
  grid->setContentsMargins(0, 6, 0, 6);
  r.title = new QLabel(r.row);
  grid->addWidget(r.title, 0, 0);
  if (with_hint) {
    r.hint = new QLabel(r.row);
    r.hint->setWordWrap(true);
    colour_label(r.hint, QColor(0x61, 0x61, 0x61));
    grid->addWidget(r.hint, 1, 0);
  }
  r.toggle = new QCheckBox(r.row);
  r.toggle->setMinimumWidth(0);
  r.lock = new LockMark(r.row);
  grid->addWidget(r.toggle, 0, 1, 2, 1, Qt::AlignRight | Qt::AlignVCenter);
  grid->addWidget(r.lock, 0, 2, 2, 1, Qt::AlignVCenter);
  grid->setColumnStretch(0, 1);
  r.failure = new QLabel(r.row);
  r.failure->setWordWrap(true);
  colour_label(r.failure, StatusDot::colour_of(2));
  r.failure->hide();
  grid->addWidget(r.failure, 2, 0, 1, 3);
  return r;
}

}  // namespace

ThisPcCard::ThisPcCard(QWidget* parent) : QFrame(parent) {
  setObjectName("thisPcCard");
  set_look(this, "card");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 12, 16, 12);
  column->setSpacing(6);
  title_ = new QLabel(this);
  QFont big = title_->font();
  big.setWeight(QFont::DemiBold);
  big.setPointSizeF(big.pointSizeF() * 1.15);
  title_->setFont(big);
  column->addWidget(title_);
  detail_ = new QWidget(this);
  auto* detail = new QVBoxLayout(detail_);
  detail->setContentsMargins(0, 0, 0, 0);
  detail->setSpacing(1);
  name_ = new QLabel(detail_);
  model_ = new QLabel(detail_);
  os_ = new QLabel(detail_);
  colour_label(model_, QColor(0x61, 0x61, 0x61));
  colour_label(os_, QColor(0x61, 0x61, 0x61));
  detail->addWidget(name_);
  detail->addWidget(model_);
  detail->addWidget(os_);
  column->addWidget(detail_);

  access_ = new QWidget(this);
  auto* access = new QVBoxLayout(access_);
  access->setContentsMargins(0, 4, 0, 0);
  access->setSpacing(0);
  private_ = make_access_row(access_, false);
  public_ = make_access_row(access_, true);
  access->addWidget(private_.row);
  auto* line = new QFrame(access_);
  line->setFixedHeight(1);
  set_look(line, "accessLine");
  access->addWidget(line);
  access->addWidget(public_.row);
  caption_ = new QLabel(access_);
  caption_->setWordWrap(true);
  access->addSpacing(6);
  access->addWidget(caption_);
  networks_box_ = new QWidget(access_);
  auto* box = new QVBoxLayout(networks_box_);
  box->setContentsMargins(0, 0, 0, 0);
  networks_ = new QWidget(networks_box_);
  auto* list = new QVBoxLayout(networks_);
  list->setContentsMargins(0, 0, 0, 0);
  list->setSpacing(4);
  box->addWidget(networks_);
  access->addWidget(networks_box_);
  no_network_ = new QLabel(access_);
  access->addWidget(no_network_);
  notice_ = new QLabel(access_);
  notice_->setWordWrap(true);
  notice_->setObjectName("notice");
  set_look(notice_, "notice");
  access->addWidget(notice_);
  column->addWidget(access_);

  leave_area_ = new QWidget(this);
  auto* leave_row = new QHBoxLayout(leave_area_);
  leave_row->setContentsMargins(0, 6, 0, 0);
  leave_button_ = new QPushButton(leave_area_);
  leave_lock_ = new LockMark(leave_area_);
  leave_row->addWidget(leave_button_);
  leave_row->addWidget(leave_lock_);
  leave_row->addStretch(1);
  column->addWidget(leave_area_);
  connect(leave_button_, &QPushButton::clicked, this, &ThisPcCard::leave_requested);
  access_->hide();
  leave_area_->hide();
}

void ThisPcCard::connect_store(kit::NodeStore& store) {
  store_ = &store;
  connect(private_.toggle, &QCheckBox::toggled, this, [this](bool on) { change_access(true, on); });
  connect(public_.toggle, &QCheckBox::toggled, this, [this](bool on) { change_access(false, on); });
}

void ThisPcCard::refresh_name() {
  name_->setText(store_ ? qtext(kit::ThisPcRules::name(member_, store_->slices())) : QString());
}

void ThisPcCard::set_device(const std::optional<kit::MemberStatus>& member, bool has_others,
                            bool may_act) {
  member_ = member;
  refresh_name();
  const QString model = member ? qtext(member->model.value_or("")) : QString();
  const QString os = member ? qtext(member->os.value_or("")) : QString();
  model_->setText(model);
  model_->setVisible(!model.isEmpty());
  os_->setText(os);
  os_->setVisible(!os.isEmpty());
  const QString fingerprint = member ? qtext(member->fingerprint.value_or("")) : QString();
  detail_->setToolTip(fingerprint);
  name_->setToolTip(member && model.isEmpty() && os.isEmpty() ? fingerprint : QString());
  caption_->setText(msg(has_others ? kit::Msg::ThisPcCaption : kit::Msg::ThisPcCaptionAlone));
  leave_area_->setVisible(has_others);
  const bool locked = store_ && store_->requires_unlock(ipc::request_types::LeaveMesh);
  SessionLock::set_action(leave_button_, leave_lock_,
                          has_others ? std::optional(msg(kit::Msg::GroupLeave)) : std::nullopt,
                          {true, locked});
  leave_button_->setEnabled(may_act);
}

bool ThisPcCard::may_change() const {
  if (!store_ || changing_) return false;
  return kit::ThisPcDetails::can_set_access(store_->link(), store_->slices().network_access);
}

void ThisPcCard::update_from_store() {
  if (!store_) return;
  const auto access = store_->slices().network_access;
  const kit::Loc* texts = &loc();
  const auto status = store_->slices().status;
  const kit::Text listen = status ? status->listen_address : kit::Text();
  const bool access_changed = !built_ || !(access == last_access_) || listen != last_listen_;
  if (access_changed || texts != last_texts_) {
    if (texts != last_texts_) {
      title_->setText(msg(kit::Msg::ThisPcTitle));
      public_.hint->setText(msg(kit::Msg::NetworkPublicNote));
      private_.title->setText(msg(kit::Msg::NetworkPrivateSetting));
      private_.toggle->setAccessibleName(msg(kit::Msg::NetworkPrivateSetting));
      public_.title->setText(msg(kit::Msg::NetworkPublicSetting));
      public_.toggle->setAccessibleName(msg(kit::Msg::NetworkPublicSetting));
      no_network_->setText(msg(kit::Msg::NetworkNone));
    }
    built_ = true;
    last_access_ = access;
    last_listen_ = listen;
    last_texts_ = texts;
    refresh_name();
    rebuild_networks();
    access_->setVisible(access.has_value());
    networks_box_->setVisible(
        (access && access->networks.size() > 0) ||
        kit::ThisPcDetails::unlisted_listen_address(access, listen).has_value());
    const auto notice = kit::ThisPcDetails::firewall_notice(access, loc());
    notice_->setText(qtext(notice.value_or("")));
    notice_->setVisible(notice.has_value());
  }
  const LockState lock{true, store_->requires_unlock(ipc::request_types::SetNetworkAccess)};
  private_.lock->show_state(lock);
  public_.lock->show_state(lock);
  const bool enabled = may_change();
  private_.toggle->setEnabled(enabled);
  public_.toggle->setEnabled(enabled);
  updating_ = true;
  const auto setting = access ? access->setting : std::nullopt;
  private_.toggle->setChecked(setting && setting->private_networks);
  public_.toggle->setChecked(setting && setting->public_networks);
  for (auto* t : {private_.toggle, public_.toggle}) {
    t->setText(msg(t->isChecked() ? kit::Msg::NetworkSwitchOn : kit::Msg::NetworkSwitchOff));
  }
  updating_ = false;
}

void ThisPcCard::change_access(bool private_kind, bool on) {
  if (updating_) return;
  update_from_store();  // the switch shows the reported value until the service reports the change
  AccessRow& row = private_kind ? private_ : public_;
  kit::NodeStore* store = store_;
  PageAction a;
  a.may_run = [this, guard = QPointer<QObject>(this)] { return guard && may_change(); };
  a.request_type = ipc::request_types::SetNetworkAccess;
  a.begin = [this, &row] {
    if (changing_) return false;
    changing_ = true;
    row.failure->hide();
    update_from_store();
    return true;
  };
  a.request = [store, private_kind, on] {
    return private_kind ? store->set_network_access_async(on, std::nullopt)
                        : store->set_network_access_async(std::nullopt, on);
  };
  a.end = [this, &row](std::optional<kit::IpcFailure> failure) {
    row.failure->setText(failure ? qtext(loc().for_failure(*failure)) : QString());
    row.failure->setVisible(failure.has_value());
    changing_ = false;
    update_from_store();
  };
  run_page_action(this, std::move(a));
}

void ThisPcCard::rebuild_networks() {
  clear_layout(networks_);
  const auto& access = last_access_;
  const auto unlisted = kit::ThisPcDetails::unlisted_listen_address(access, last_listen_);
  no_network_->setVisible(access && access->networks.size() == 0 && !unlisted);
  // A Node bound to one address no network lists is reached there alone: that line comes first.
  if (unlisted) networks_->layout()->addWidget(address_line(networks_, qtext(*unlisted)));
  if (!access) return;
  for (const auto& network : access->networks.items()) {
    networks_->layout()->addWidget(network_block(kit::ThisPcDetails::row(*access, network, loc())));
  }
}

QWidget* ThisPcCard::address_line(QWidget* parent, const QString& address) {
  auto* line = new QWidget(parent);
  line->setObjectName("listenAddress");
  line->setMinimumHeight(32);
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(24, 0, 0, 0);
  auto* text = new QLabel(address, line);
  text->setObjectName("address");
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(text, 1);
  row->addWidget(new CopyButton(address, line));
  return line;
}

QWidget* ThisPcCard::network_block(const kit::NetworkRowDetails& row) {
  auto* block = new QWidget(networks_);
  block->setObjectName("networkBlock");
  block->setAccessibleName(qtext(row.accessible_name));
  auto* column = new QVBoxLayout(block);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // Each address as another PC types it: with the port the Node listens on.
  const std::vector<std::string> addresses =
      kit::ThisPcDetails::join_addresses(row.addresses.items(), last_listen_);
  const std::size_t lines = std::max<std::size_t>(1, addresses.size());
  for (std::size_t i = 0; i < lines; ++i) {
    auto* line = new QWidget(block);
    line->setMinimumHeight(32);
    auto* grid = new QGridLayout(line);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setColumnStretch(1, 1);
    if (i == 0) {
      if (row.tone != kit::AccessTone::None) {
        char32_t g = glyph::info;
        QColor c(0x61, 0x61, 0x61);
        if (row.tone == kit::AccessTone::Success) {
          g = glyph::check;
          c = StatusDot::colour_of(0);
        } else if (row.tone == kit::AccessTone::Caution) {
          g = glyph::warning;
          c = QColor(0x9d, 0x5d, 0x00);
        } else if (row.tone == kit::AccessTone::Critical) {
          g = glyph::critical;
          c = StatusDot::colour_of(2);
        }
        auto* mark = glyph_label(g, c, 14, line);
        mark->setContentsMargins(0, 0, 8, 0);
        mark->setFixedSize(24, 16);
        if (row.access == kit::InboundAccess::Allowed && row.tooltip)
          mark->setToolTip(qtext(*row.tooltip));
        grid->addWidget(mark, 0, 0);
      }
      auto* label = new QLabel(line);
      const QString full = qtext(row.name) + QStringLiteral(" · ") + qtext(row.profile);
      label->setText(label->fontMetrics().elidedText(full, Qt::ElideRight, 260));
      label->setToolTip(full);
      grid->addWidget(label, 0, 1);
    }
    if (i < addresses.size()) {
      const QString address = qtext(addresses[i]);
      auto* text = new QLabel(address, line);
      text->setObjectName("address");
      text->setTextInteractionFlags(Qt::TextSelectableByMouse);
      text->setContentsMargins(0, 0, 4, 0);
      grid->addWidget(text, 0, 2);
      grid->addWidget(new CopyButton(address, line), 0, 3);
    }
    column->addWidget(line);
  }
  if (row.note) {
    auto* note = new QLabel(qtext(*row.note), block);
    note->setWordWrap(true);
    QFont f = note->font();
    f.setPixelSize(12);
    note->setFont(f);
    note->setContentsMargins(22, 0, 0, 2);
    colour_label(note, QColor(0x61, 0x61, 0x61));
    if (row.tooltip && !row.tooltip->empty()) note->setToolTip(qtext(*row.tooltip));
    column->addWidget(note);
  }
  return block;
}

}  // namespace quillmere::configurator
