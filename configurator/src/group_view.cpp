// The Group page's widgets: request cards, the This PC card, member rows and nearby Nodes.
// Rows are keyed by id and changed in place, so that a change of one member or a countdown tick
// touches only the rows it changes.

#include "group_view.hpp"

#include <QKeyEvent>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

#include "node_model.hpp"
#include "quillmere/configurator_kit/loc/loc.hpp"
#include "quillmere/ipc/request_table.hpp"
#include "style_table.hpp"

namespace quillmere::configurator {

namespace {

const kit::Loc& loc() { return kit::Loc::current(); }
QString msg(kit::Msg id) { return QString::fromUtf8(loc()[id]); }

QLabel* heading(QWidget* parent) {
  auto* l = new QLabel(parent);
  QFont f = l->font();
  f.setWeight(QFont::DemiBold);
  f.setPointSizeF(f.pointSizeF() * 1.1);
  l->setFont(f);
  return l;
}

QWidget* list_panel(QWidget* parent) {
  auto* w = new QFrame(parent);
  w->setObjectName("list");
  set_look(w, "card");
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  return w;
}

void discard(QWidget* row) {
  // Out of the page at once; deleted once its own events (a click in progress) are done.
  row->hide();
  row->setParent(nullptr);
  row->deleteLater();
}

bool blank(const QString& s) { return s.trimmed().isEmpty(); }

// How many rows the page builds in one turn of the event loop: more than a window shows at once,
// few enough that the turn stays short (a row costs about half a millisecond to build, polish and
// lay out; a request card about four times as much).
constexpr std::size_t rows_per_turn = 40;
constexpr std::size_t rows_per_card = 4;

void show_card(NoticeCard* c, const kit::NoticeContent& content) {
  c->show_content(content, {true, content.buttons.primary_locked});
}

void show_row(DeviceRow* row, const kit::DeviceRowContent& content) { row->show_content(content); }

// One key per row: the id, and for a later row of an id already listed (a Node's fault) the id
// with its place among those rows, so that every row still shows.
template <class Entries>
void key_rows(Entries& entries) {
  std::unordered_map<std::string, int> seen;
  for (auto& e : entries) {
    const int n = seen[e.key]++;
    if (n > 0) e.key += "\x1f" + std::to_string(n);
  }
}

}  // namespace

template <class Widget, class Content, class Record>
template <class Make, class Show>
std::size_t KeyedRows<Widget, Content, Record>::update(QWidget* panel, std::vector<Entry> entries,
                                                       std::size_t budget, Make make, Show show) {
  key_rows(entries);
  auto* layout = panel->layout();
  std::unordered_map<std::string, Row> next;
  next.reserve(entries.size());
  std::vector<std::string> order;
  order.reserve(entries.size());
  bool changed = false;
  for (auto& e : entries) {
    Row row;
    if (auto it = rows_.find(e.key); it != rows_.end()) {
      row = std::move(it->second);
      rows_.erase(it);
      if (!(row.content == e.content)) {
        // Left to its own layout update: turning the list's layout off and on again around it
        // would lay out every row of the list once more.
        if (row.widget) show(row.widget, e.content);
        row.content = std::move(e.content);
        row.countdown.reset();
      }
    } else {
      row.content = std::move(e.content);
    }
    row.record = std::move(e.record);
    order.push_back(e.key);
    next.emplace(std::move(e.key), std::move(row));
  }
  for (auto& [key, row] : rows_) {
    if (!row.widget) continue;
    if (!changed) layout->setEnabled(false);
    changed = true;
    layout->removeWidget(row.widget);
    discard(row.widget);
  }
  rows_ = std::move(next);
  order_ = std::move(order);
  return place(panel, budget, changed, make, show);
}

template <class Widget, class Content, class Record>
template <class Make, class Show>
std::size_t KeyedRows<Widget, Content, Record>::build(QWidget* panel, std::size_t budget, Make make,
                                                      Show show) {
  return place(panel, budget, false, make, show);
}

template <class Widget, class Content, class Record>
template <class Make, class Show>
std::size_t KeyedRows<Widget, Content, Record>::place(QWidget* panel, std::size_t budget,
                                                      bool changed, Make make, Show show) {
  auto* layout = panel->layout();
  std::vector<Widget*> made;
  std::vector<Widget*> built;
  built.reserve(order_.size());
  waiting_ = 0;
  for (const auto& key : order_) {
    Row& row = rows_.at(key);
    if (!row.widget && budget >= cost) {
      budget -= cost;
      row.widget = make(key);
      show(row.widget, row.content);
      made.push_back(row.widget);
    }
    if (row.widget)
      built.push_back(row.widget);
    else
      ++waiting_;
  }
  // While rows come and go the panel's layout is off: each row shown would otherwise lay out the
  // whole list again at once.
  if (!made.empty() && layout->isEnabled()) layout->setEnabled(false);
  bool in_order = layout->count() == static_cast<int>(built.size());
  for (std::size_t i = 0; in_order && i < built.size(); ++i)
    in_order = layout->itemAt(static_cast<int>(i))->widget() == built[i];
  if (!in_order) {
    layout->setEnabled(false);
    for (Widget* w : built) layout->removeWidget(w);
    for (Widget* w : built) layout->addWidget(w);
  }
  for (Widget* w : made) w->show();
  if (!layout->isEnabled() || changed) {
    layout->setEnabled(true);
    layout->invalidate();
  }
  return budget;
}

template <class Widget, class Content, class Record>
auto KeyedRows<Widget, Content, Record>::find(const std::string& key) const -> const Row* {
  const auto it = rows_.find(key);
  return it == rows_.end() ? nullptr : &it->second;
}

GroupView::GroupView(kit::NodeStore& store, QWidget* parent) : QScrollArea(parent), store_(store) {
  setObjectName("groupView");
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  column_widget_ = new QWidget(this);
  column_ = new QVBoxLayout(column_widget_);
  column_->setContentsMargins(0, 0, 16, 16);
  column_->setSpacing(12);

  request_panel_ = new QWidget(column_widget_);
  auto* requests = new QVBoxLayout(request_panel_);
  requests->setContentsMargins(0, 0, 0, 0);
  requests->setSpacing(8);
  column_->addWidget(request_panel_);

  outgoing_ = new NoticeCard(column_widget_);
  outgoing_->hide();
  column_->addWidget(outgoing_);

  message_line_ = new QLabel(column_widget_);
  message_line_->setWordWrap(true);
  set_look(message_line_, "errorText");
  message_line_->hide();
  column_->addWidget(message_line_);

  this_pc_ = new ThisPcCard(column_widget_);
  column_->addWidget(this_pc_);

  members_section_ = new QWidget(column_widget_);
  auto* members = new QVBoxLayout(members_section_);
  members->setContentsMargins(0, 4, 0, 0);
  members_title_ = heading(members_section_);
  members->addWidget(members_title_);
  members_list_ = list_panel(members_section_);
  members->addWidget(members_list_);
  more_members_ = new QLabel(members_section_);
  {
    QPalette p = more_members_->palette();
    p.setColor(QPalette::WindowText, p.color(QPalette::Dark).darker(130));
    more_members_->setPalette(p);
  }
  more_members_->setContentsMargins(12, 4, 12, 0);
  more_members_->hide();
  members->addWidget(more_members_);
  column_->addWidget(members_section_);

  nearby_section_ = new QWidget(column_widget_);
  auto* nearby = new QVBoxLayout(nearby_section_);
  nearby->setContentsMargins(0, 4, 0, 0);
  nearby_title_ = heading(nearby_section_);
  nearby->addWidget(nearby_title_);
  search_state_ = new QWidget(nearby_section_);
  auto* search = new QHBoxLayout(search_state_);
  search->setContentsMargins(0, 0, 0, 0);
  search_ring_ = new QProgressBar(search_state_);
  search_ring_->setRange(0, 0);
  search_ring_->setTextVisible(false);
  search_ring_->setFixedSize(48, 4);
  search_text_ = new QLabel(search_state_);
  search->addWidget(search_ring_);
  search->addWidget(search_text_, 1);
  nearby->addWidget(search_state_);
  discovered_list_ = list_panel(nearby_section_);
  nearby->addWidget(discovered_list_);
  auto* address_row = new QHBoxLayout();
  address_ = new QLineEdit(nearby_section_);
  join_ = new QPushButton(nearby_section_);
  join_lock_ = new LockMark(nearby_section_);
  address_row->addWidget(address_, 1);
  address_row->addWidget(join_);
  address_row->addWidget(join_lock_);
  nearby->addSpacing(6);
  nearby->addLayout(address_row);
  column_->addWidget(nearby_section_);
  column_->addStretch(1);
  setWidget(column_widget_);

  requests_.cost = rows_per_card;
  more_rows_.setSingleShot(true);
  more_rows_.setInterval(0);
  connect(&more_rows_, &QTimer::timeout, this, [this] { build_more_rows(); });

  this_pc_->connect_store(store_);
  members_title_->setText(msg(kit::Msg::GroupOthersTitle));
  nearby_title_->setText(msg(kit::Msg::NearbyTitle));
  address_->setPlaceholderText(msg(kit::Msg::AddressPlaceholder));
  address_->setAccessibleName(msg(kit::Msg::AddressLabel));
  connect(this_pc_, &ThisPcCard::leave_requested, this, [this] { leave_group(); });
  connect(join_, &QPushButton::clicked, this, [this] { join_by_address(); });
  connect(address_, &QLineEdit::textChanged, this, [this] { refresh_join_button(); });
  connect(address_, &QLineEdit::returnPressed, this, [this] { join_by_address(); });
  connect(outgoing_, &NoticeCard::secondary_clicked, this, [this] { cancel_join(); });
  connect(outgoing_, &NoticeCard::primary_clicked, this, [this] { retry(); });
  update_from_store();
}

bool GroupView::can_act() const { return store_.link() == kit::NodeLink::Connected && !busy_; }

kit::GroupInputs GroupView::inputs() const {
  kit::GroupInputs in;
  in.slices = store_.slices();
  in.opened = store_.opened();
  in.link = store_.link();
  in.elevated = store_.is_elevated();
  in.busy = busy_;
  in.join_failure = join_failure_;
  in.has_failed_attempt = failed_attempt_ != nullptr;
  in.message = message_;
  in.requires_unlock = [this](std::string_view type) { return store_.requires_unlock(type); };
  return in;
}

void GroupView::update_from_store() {
  this_pc_->update_from_store();
  const auto in = inputs();
  auto snapshot = kit::GroupSnapshot::of(in, loc());
  if (last_snapshot_ && *last_snapshot_ == snapshot) {
    tick();
    return;
  }
  last_snapshot_ = std::move(snapshot);
  rebuild(in);
}

void GroupView::rebuild(const kit::GroupInputs& in) {
  ++rebuilds_;
  const auto plan = kit::GroupPlan::build(in, loc());
  can_join_ = plan.can_join;

  std::size_t budget = rows_per_turn;
  budget = show_requests(plan, budget);

  // The outgoing card and what its "Try again" repeats.
  retry_attempt_.reset();
  if (plan.outgoing.visible) {
    outgoing_->show_content(plan.outgoing.content,
                            {true, plan.outgoing.content.buttons.primary_locked});
    if (plan.outgoing.retry.kind == kit::RetryAttempt::Kind::FailedAttempt) {
      retry_attempt_ = failed_attempt_;
    } else if (plan.outgoing.retry.kind == kit::RetryAttempt::Kind::Address) {
      const std::string address = plan.outgoing.retry.address;
      kit::NodeStore* store = &store_;
      retry_attempt_ = std::make_shared<const JoinAttempt>(
          JoinAttempt{[store, address] { return store->join_mesh_async(address); }, {}});
    }
    outgoing_->set_countdown(std::nullopt);
  }
  outgoing_->setVisible(plan.outgoing.visible);
  place_outgoing(plan.outgoing_after_this_pc);

  budget = show_members(plan, in, budget);
  show_nearby(plan, budget);

  SessionLock::set_action(join_, join_lock_, msg(kit::Msg::ActionJoin), {true, plan.join_locked});
  address_->setEnabled(plan.address_enabled);
  message_line_->setText(qtext(plan.message.value_or("")));
  message_line_->setVisible(plan.message.has_value());
  refresh_join_button();

  if (in.opened && in.opened->activation != last_activation_) {
    last_activation_ = in.opened->activation;
    reveal_ = in.opened->request;
  }
  finish_turn();
}

auto GroupView::make_request_card() {
  return [this](const std::string& key) {
    auto* c = new NoticeCard(request_panel_);
    connect(c, &NoticeCard::secondary_clicked, this, [this, key] {
      if (const auto* row = requests_.find(key)) reject(row->record);
    });
    connect(c, &NoticeCard::primary_clicked, this, [this, key] {
      if (const auto* row = requests_.find(key)) approve(row->record);
    });
    return c;
  };
}

auto GroupView::make_member_row() {
  return [this](const std::string& key) {
    auto* row = new DeviceRow(members_list_);
    connect(row, &DeviceRow::invoked, this, [this, key] { remove_member(key); });
    return row;
  };
}

auto GroupView::make_nearby_row() {
  return [this](const std::string& key) {
    auto* row = new DeviceRow(discovered_list_);
    connect(row, &DeviceRow::invoked, this, [this, key] {
      if (const auto* shown = nearby_.find(key)) join_discovered(shown->record);
    });
    return row;
  };
}

std::size_t GroupView::show_requests(const kit::GroupPlan& plan, std::size_t budget) {
  std::vector<decltype(requests_)::Entry> entries;
  entries.reserve(plan.requests.size());
  for (const auto& card : plan.requests)
    entries.push_back({std::to_string(card.request.id), card.content, card.request});
  budget =
      requests_.update(request_panel_, std::move(entries), budget, make_request_card(), show_card);
  request_panel_->setVisible(requests_.size() > 0);
  return budget;
}

std::size_t GroupView::show_members(const kit::GroupPlan& plan, const kit::GroupInputs& in,
                                    std::size_t budget) {
  this_pc_->set_device(plan.this_member, plan.has_others, in.can_act());
  members_section_->setVisible(plan.has_others);
  std::vector<decltype(members_)::Entry> entries;
  entries.reserve(plan.members.size());
  for (const auto& r : plan.members) entries.push_back({r.node_id, r, r.node_id});
  budget = members_.update(members_list_, std::move(entries), budget, make_member_row(), show_row);
  members_list_->setVisible(plan.has_others);
  more_members_->setText(qtext(plan.more_members.value_or("")));
  more_members_->setVisible(plan.more_members.has_value());
  return budget;
}

void GroupView::show_nearby(const kit::GroupPlan& plan, std::size_t budget) {
  nearby_section_->setVisible(plan.nearby.visible);
  search_state_->setVisible(plan.nearby.search_visible);
  search_ring_->setVisible(plan.nearby.ring_visible);
  search_ring_->setRange(0, plan.nearby.ring_spinning ? 0 : 1);
  search_text_->setText(qtext(plan.nearby.status_text));
  std::vector<decltype(nearby_)::Entry> entries;
  entries.reserve(plan.nearby.rows.size());
  for (const auto& r : plan.nearby.rows) entries.push_back({r.node_id, r, r.node_id});
  nearby_.update(discovered_list_, std::move(entries), budget, make_nearby_row(), show_row);
  discovered_list_->setVisible(!plan.nearby.rows.empty());
}

void GroupView::build_more_rows() {
  std::size_t budget = rows_per_turn;
  budget = requests_.build(request_panel_, budget, make_request_card(), show_card);
  budget = members_.build(members_list_, budget, make_member_row(), show_row);
  nearby_.build(discovered_list_, budget, make_nearby_row(), show_row);
  finish_turn();
}

void GroupView::finish_turn() {
  request_cards_.clear();
  for (const auto& key : requests_.order()) {
    const auto* row = requests_.find(key);
    if (row->widget) request_cards_.emplace_back(row->widget, row->record);
  }
  if (reveal_) {
    // The opened request's card, once it is built.
    for (const auto& [card, request] : request_cards_) {
      if (!request.matches(*reveal_)) continue;
      reveal_.reset();
      QPointer<NoticeCard> target(card);
      post_ui(this, [this, target] {
        if (target) ensureWidgetVisible(target, 0, 16);
      });
      break;
    }
    if (requests_.waiting() == 0) reveal_.reset();
  }
  tick();
  if (rows_waiting() > 0) {
    more_rows_.start();
    return;
  }
  more_rows_.stop();
  Q_EMIT updated();
}

std::size_t GroupView::rows_waiting() const {
  return requests_.waiting() + members_.waiting() + nearby_.waiting();
}

DeviceRow* GroupView::member_row(const std::string& node_id) const {
  const auto* row = members_.find(node_id);
  return row ? row->widget : nullptr;
}

void GroupView::place_outgoing(bool after) {
  const int outgoing = column_->indexOf(outgoing_);
  const int this_pc = column_->indexOf(this_pc_);
  if ((outgoing > this_pc) == after) return;
  column_->removeWidget(outgoing_);
  // Inserted at the This PC card's position it lands directly before or after it.
  const int at = column_->indexOf(this_pc_);
  column_->insertWidget(after ? at + 1 : at, outgoing_);
}

void GroupView::refresh_join_button() { join_->setEnabled(can_join_ && !blank(address_->text())); }

void GroupView::tick() {
  const bool act = can_act();
  // Only a card whose countdown changed is touched.
  for (const auto& key : requests_.order()) {
    auto& row = requests_.at(key);
    if (!row.widget) continue;
    auto c = kit::GroupPageRules::request_countdown(store_.seconds_left(row.record.id), act, loc());
    if (row.countdown == c) continue;
    row.widget->set_countdown(qtext(c.text));
    row.widget->set_enabled_buttons(c.enabled, c.enabled);
    row.countdown = std::move(c);
  }
  if (outgoing_->isVisibleTo(this)) {
    if (auto text = kit::GroupPageRules::outgoing_countdown(store_.slices().status,
                                                            store_.outgoing_seconds_left(), loc()))
      outgoing_->set_countdown(qtext(*text));
  }
}

// ---- actions

void GroupView::run(Request action, Attempt attempt, bool clear_on_success,
                    kit::SessionElevation::Check may_run, std::string type,
                    std::optional<kit::SessionElevation::Confirmation> confirm) {
  PageAction a;
  a.may_run = std::move(may_run);
  a.request_type = std::move(type);
  a.confirmation = std::move(confirm);
  a.begin = [this, attempt] {
    if (busy_) return false;
    busy_ = true;
    message_.reset();
    if (attempt) {
      join_failure_.reset();
      failed_attempt_ = attempt;
      ++*failure_generation_;
    }
    update_from_store();
    return true;
  };
  a.request = std::move(action);
  a.end = [this, attempt, clear_on_success](std::optional<kit::IpcFailure> failure) {
    busy_ = false;
    if (failure) {
      if (attempt) {
        join_failure_ = failure;
        ++*failure_generation_;
      } else {
        message_ = loc().for_failure(*failure);
      }
    } else if (clear_on_success) {
      join_failure_.reset();
      failed_attempt_.reset();
      ++*failure_generation_;
    }
    update_from_store();
  };
  run_page_action(this, std::move(a));
}

bool GroupView::can_join_now() const {
  const auto s = store_.slices();
  return kit::GroupRules::can_join(can_act(), s.members, s.status);
}

void GroupView::reject(const kit::JoinRequestStatus& request) {
  kit::NodeStore* store = &store_;
  const auto id = request.id;
  run([store, id] { return store->reject_join_async(id); }, nullptr, false, [] { return true; },
      ipc::request_types::RejectJoin, std::nullopt);
}

void GroupView::approve(const kit::JoinRequestStatus& request) {
  kit::NodeStore* store = &store_;
  const auto id = request.id;
  QPointer<GroupView> self(this);
  auto may_run = [self, store, request] {
    if (!self || !self->can_act()) return false;
    const auto list = store->slices().join_requests;
    if (!list) return false;
    const bool listed =
        std::ranges::any_of(list->items(), [&](const auto& r) { return r.matches(request); });
    return listed && store->seconds_left(request.id) > 0;
  };
  run([store, id] { return store->approve_join_async(id); }, nullptr, false, std::move(may_run),
      ipc::request_types::ApproveJoin, std::nullopt);
}

void GroupView::cancel_join() {
  kit::NodeStore* store = &store_;
  run([store] { return store->cancel_join_async(); }, nullptr, true, [] { return true; },
      ipc::request_types::CancelJoin, std::nullopt);
}

void GroupView::run_join(Attempt attempt) {
  QPointer<GroupView> self(this);
  auto may_run = [self, attempt] {
    if (!self || !self->can_join_now()) return false;
    return !attempt->target_exists || attempt->target_exists();
  };
  run(attempt->send, attempt, false, std::move(may_run), ipc::request_types::JoinMesh,
      std::nullopt);
}

void GroupView::join_by_address() {
  if (!can_join_ || blank(address_->text())) return;
  const std::string typed = address_->text().toStdString();
  kit::NodeStore* store = &store_;
  run_join(std::make_shared<const JoinAttempt>(
      JoinAttempt{[store, typed] { return store->join_mesh_async(typed); }, {}}));
}

void GroupView::join_discovered(const std::string& node_id) {
  kit::NodeStore* store = &store_;
  auto attempt = std::make_shared<const JoinAttempt>(JoinAttempt{
      [store, node_id] { return store->join_discovered_node_async(node_id); },
      [store, node_id] {
        const auto list = store->slices().discovered;
        return list && std::ranges::any_of(list->items(),
                                           [&](const auto& d) { return d.node_id == node_id; });
      }});
  QPointer<GroupView> self(this);
  auto may_run = [self, attempt] {
    return self && self->can_join_now() && attempt->target_exists();
  };
  run(attempt->send, attempt, false, std::move(may_run), ipc::request_types::JoinDiscoveredNode,
      std::nullopt);
}

void GroupView::retry() {
  const auto remembered_failure = join_failure_;
  const Attempt attempt = retry_attempt_;
  const auto status = store_.slices().status;
  const std::optional<kit::JoinStatus> remembered_state = status ? status->join : std::nullopt;
  if (!attempt) return;
  const std::uint64_t generation = *failure_generation_;
  auto counter = failure_generation_;
  kit::NodeStore* store = &store_;
  QPointer<GroupView> self(this);
  auto may_run = [self, store, attempt, counter, generation, remembered_failure, remembered_state] {
    if (!self || !self->can_join_now()) return false;
    if (remembered_failure) {
      if (*counter != generation) return false;
    } else {
      const auto now = store->slices().status;
      if (!((now ? now->join : std::nullopt) == remembered_state)) return false;
    }
    return !attempt->target_exists || attempt->target_exists();
  };
  if (remembered_failure && remembered_failure->code == "invalid_address") {
    // The typed address was refused: the user corrects it in place, nothing is sent.
    PageAction a;
    a.may_run = std::move(may_run);
    a.request_type = ipc::request_types::JoinMesh;
    a.begin = [this] {
      update_from_store();
      address_->setFocus(Qt::OtherFocusReason);
      return false;
    };
    a.request = []() -> asio::awaitable<std::optional<kit::IpcFailure>> { co_return std::nullopt; };
    a.end = [](std::optional<kit::IpcFailure>) {};
    run_page_action(this, std::move(a));
    return;
  }
  run(attempt->send, attempt, false, std::move(may_run), ipc::request_types::JoinMesh,
      std::nullopt);
}

void GroupView::remove_member(const std::string& key) {
  const auto* row = members_.find(key);
  if (!row) return;
  kit::NodeStore* store = &store_;
  const std::string id = row->record;
  QPointer<GroupView> self(this);
  auto may_run = [self, store, id] {
    if (!self || !self->can_act()) return false;
    const auto list = store->slices().members;
    return list && std::ranges::any_of(list->items(), [&](const auto& m) {
             return !m.this_node && m.node_id == id;
           });
  };
  auto confirm = page_confirmation(
      this, dialog_open_,
      QString::fromStdString(loc().format(kit::Msg::GroupConfirmRemoveTitle, {row->content.title})),
      msg(kit::Msg::GroupConfirmRemoveMessage), msg(kit::Msg::GroupRemove));
  run([store, id] { return store->remove_member_async(id); }, nullptr, false, std::move(may_run),
      ipc::request_types::RemoveMember, std::move(confirm));
}

void GroupView::leave_group() {
  kit::NodeStore* store = &store_;
  QPointer<GroupView> self(this);
  auto may_run = [self, store] {
    const auto list = store->slices().members;
    return self && self->can_act() && list && list->size() > 1;
  };
  auto confirm =
      page_confirmation(this, dialog_open_, msg(kit::Msg::GroupConfirmLeaveTitle),
                        msg(kit::Msg::GroupConfirmLeaveMessage), msg(kit::Msg::GroupLeaveConfirm));
  run([store] { return store->leave_mesh_async(); }, nullptr, false, std::move(may_run),
      ipc::request_types::LeaveMesh, std::move(confirm));
}

GroupView* install_group_page(MainWindow& window, kit::NodeStore& store) {
  auto* page = new GroupView(store);
  window.shell()->set_page(kit::MainTab::Group, page);
  QObject::connect(window.node_model(), &NodeModel::changed, page, &GroupView::update_from_store);
  QObject::connect(window.node_model(), &NodeModel::second, page, &GroupView::tick);
  return page;
}

}  // namespace quillmere::configurator
