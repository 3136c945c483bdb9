// The Portal page's grid of cards; cards are kept between updates and only placed again.

#include "portal_grid.hpp"

#include <QGridLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "quillmere/configurator_kit/loc/loc.hpp"
#include "style_table.hpp"

namespace quillmere::configurator {

namespace kit = configurator_kit;

namespace {

QString msg_text(kit::Msg id) { return QString::fromUtf8(kit::Loc::current()[id]); }

}  // namespace

CardWidget::CardWidget(QWidget* parent) : QWidget(parent) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::ClickFocus);
}

void CardWidget::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
    Q_EMIT clicked();
}

void CardWidget::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
    Q_EMIT clicked();
    return;
  }
  QWidget::keyPressEvent(event);
}

void CardWidget::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  if (!hasFocus()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0, 0, 0, 220), 2));
  p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
}

PortalGrid::PortalGrid(kit::PortalPickerModel& model, kit::PortalStore& store,
                       kit::PreviewPrograms& programs, Start start, QWidget* parent)
    : QScrollArea(parent),
      model_(model),
      store_(store),
      programs_(programs),
      start_(std::move(start)) {
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  content_ = new QWidget(this);
  auto* l = new QVBoxLayout(content_);
  l->setContentsMargins(20, 10, 20, 16);
  l->setSpacing(6);
  const kit::Msg titles[2] = {kit::Msg::PortalSectionFavourites, kit::Msg::PortalSectionOthers};
  for (int s = 0; s < 2; ++s) {
    headers_[s] = new QLabel(msg_text(titles[s]), content_);
    QFont f = headers_[s]->font();
    f.setPixelSize(15);
    f.setWeight(QFont::DemiBold);
    headers_[s]->setFont(f);
    subtitles_[s] = PortalStyles::secondary({}, content_);
    subtitles_[s]->setWordWrap(true);
    sections_[s] = new QWidget(content_);
    auto* g = new QGridLayout(sections_[s]);
    g->setContentsMargins(0, 4, 0, 10);
    g->setSpacing(12);
    // Cards stay packed to the left whatever the width.
    g->setColumnStretch(columns, 1);
    l->addWidget(headers_[s]);
    l->addWidget(subtitles_[s]);
    if (s == 0) {
      no_favourites_ = PortalStyles::secondary({}, content_);
      no_favourites_->setWordWrap(true);
      no_favourites_->setVisible(false);
      l->addWidget(no_favourites_);
    }
    l->addWidget(sections_[s]);
  }
  no_match_ = PortalStyles::secondary({}, content_);
  no_match_->setVisible(false);
  l->addWidget(no_match_);
  l->addStretch(1);
  setWidget(content_);
}

PortalGrid::Card PortalGrid::make_card(const std::string& key) {
  Card card;
  card.key = key;
  auto* w = new CardWidget(nullptr);
  connect(w, &CardWidget::clicked, this, [this, key] {
    current_ = key;
    start_(model_.choose_async(key));
  });
  w->installEventFilter(this);
  w->setObjectName("card");
  w->setAttribute(Qt::WA_StyledBackground);
  w->setFixedSize(188, 150);
  w->setAccessibleDescription(msg_text(kit::Msg::PortalCardKeys));
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(6, 6, 6, 6);
  v->setSpacing(4);
  card.preview = new PreviewSceneView(true, w);
  card.preview->setFixedHeight(104);
  card.preview->set_live(false);
  v->addWidget(card.preview);
  card.name = new QLabel(w);
  v->addWidget(card.name);
  card.star = new StarButton(true, w);
  card.star->move(188 - 6 - 24 - 4, 10);
  QObject::connect(card.star, &QPushButton::clicked, w, [this, key] { star(key); });
  card.widget = w;
  return card;
}

void PortalGrid::show_card(const Card& card, const kit::PickerPortal& portal, bool selected,
                           bool in_pool, bool has_pool) {
  set_look(card.widget, selected ? "CardRing" : "CardFill");
  const QString name = QString::fromStdString(portal.name.value_or(card.key));
  QStringList spoken = {name};
  if (portal.favourite) spoken << msg_text(kit::Msg::PortalCardFavourite);
  if (has_pool)
    spoken << msg_text(in_pool ? kit::Msg::PortalBadgeInPool : kit::Msg::PortalBadgeNotInPool);
  if (selected) spoken << msg_text(kit::Msg::PortalCardSelected);
  card.widget->setAccessibleName(spoken.join(", "));
  card.preview->set_subject(kit::PortalSubjects::subject(portal, model_, programs_, true));
  card.name->setText(name);
  card.name->setToolTip(name);
  // Only the weight is the label's own; the rest of its font follows the card's.
  QFont weight;
  if (selected) weight.setWeight(QFont::DemiBold);
  card.name->setFont(weight);
  card.star->set(portal.favourite, name);
}

void PortalGrid::update_from(const kit::PortalPicker& picker, const QString& search) {
  picker_.emplace(picker);
  const auto [favourites, others] = picker.sections(search.toStdString());
  const auto selected = picker.selected();
  const std::string selected_key = selected ? selected->key.value_or(std::string()) : std::string();
  // What the cards show: keys, stars, the chosen one, and whether each still is ready.
  // Every listed Portal's program is asked for once; a card's still follows when it is ready.
  for (const auto* list : {&favourites, &others})
    for (const auto& p : *list)
      if (!programs_.state(p)) start_(programs_.load_async(p));
  const bool has_pool = picker.choice().mode == kit::PortalChoiceMode::RandomFavourite;
  const std::string shown = shown_of(picker, {&favourites, &others}, selected_key, has_pool);
  show_section_texts(picker.choice().mode, favourites, others, search);
  std::string favourite_keys;
  for (const auto& k : picker.choice().favourites.items()) favourite_keys += k.value_or("") + '\0';
  const bool favourites_changed = favourite_keys != last_favourites_;
  last_favourites_ = favourite_keys;
  if (shown != shown_) {
    shown_ = shown;
    place_cards(picker, {&favourites, &others}, selected_key, has_pool);
  }
  if (favourites_changed) reveal_starred();
}

std::string PortalGrid::shown_of(const kit::PortalPicker& picker, const Sections& lists,
                                 const std::string& selected_key, bool has_pool) const {
  std::string shown = selected_key + (has_pool ? "|p|" : "|");
  for (const auto* list : lists) {
    for (const auto& p : *list)
      shown += p.key.value_or(std::string()) + (p.favourite ? "*" : "") +
               (programs_.program(p) ? "+" : "") +
               (has_pool && picker.in_pool(p.key.value_or(std::string())) ? "o" : "") + ",";
    shown += "|";
  }
  return shown;
}

void PortalGrid::show_section_texts(kit::PortalChoiceMode mode, const Portals& favourites,
                                    const Portals& others, const QString& search) {
  subtitles_[0]->setText(msg_text(mode == kit::PortalChoiceMode::Same
                                      ? kit::Msg::PortalSectionFavouritesSame
                                  : mode == kit::PortalChoiceMode::RandomFavourite
                                      ? kit::Msg::PortalSectionFavouritesRandomFavourite
                                      : kit::Msg::PortalSectionFavouritesRandomAll));
  subtitles_[1]->setText(mode == kit::PortalChoiceMode::RandomFavourite
                             ? msg_text(kit::Msg::PortalSectionOthersRandomFavourite)
                         : mode == kit::PortalChoiceMode::RandomAll
                             ? msg_text(kit::Msg::PortalSectionOthersRandomAll)
                             : QString());
  subtitles_[1]->setVisible(!subtitles_[1]->text().isEmpty());
  // A search of only spaces shows every Portal but still counts as a search.
  const bool none = favourites.empty() && others.empty() && !search.isEmpty();
  no_match_->setVisible(none);
  if (none)
    no_match_->setText(QString::fromStdString(
        kit::Loc::current().format(kit::Msg::PortalSearchNone, {search.toStdString()})));
  const bool show_favourites = !favourites.empty() || search.isEmpty();
  headers_[0]->setVisible(show_favourites);
  subtitles_[0]->setVisible(show_favourites);
  no_favourites_->setText(msg_text(mode == kit::PortalChoiceMode::RandomFavourite
                                       ? kit::Msg::PortalSectionNoFavouritesPool
                                       : kit::Msg::PortalSectionNoFavourites));
  no_favourites_->setVisible(show_favourites && favourites.empty());
  headers_[1]->setVisible(!others.empty());
  subtitles_[1]->setVisible(!others.empty() && !subtitles_[1]->text().isEmpty());
}

void PortalGrid::place_cards(const kit::PortalPicker& picker, const Sections& lists,
                             const std::string& selected_key, bool has_pool) {
  // The keyboard focus stays on the current card as cards move.
  const Card* focused_card = current_ ? card(*current_) : nullptr;
  const bool had_focus = focused_card && focused_card->widget->hasFocus();
  std::set<std::string> placed;
  std::array<std::vector<Card>, 2> next;
  for (int s = 0; s < 2; ++s)
    next[s] = show_section(picker, *lists[s], selected_key, has_pool, placed);
  // The grids are filled again only when a card came, went or moved: a card that changed in
  // place keeps its cell. Both are emptied first, since a starred card moves between them.
  const auto same = [](const std::vector<Card>& a, const std::vector<Card>& b) {
    return std::ranges::equal(a, b,
                              [](const Card& x, const Card& y) { return x.widget == y.widget; });
  };
  if (!same(next[0], cards_[0]) || !same(next[1], cards_[1])) {
    for (auto* section : sections_) {
      auto* g = static_cast<QGridLayout*>(section->layout());
      while (auto* item = g->takeAt(0)) delete item;
    }
    for (int s = 0; s < 2; ++s) {
      auto* g = static_cast<QGridLayout*>(sections_[s]->layout());
      for (std::size_t i = 0; i < next[s].size(); ++i)
        g->addWidget(next[s][i].widget, static_cast<int>(i) / columns,
                     static_cast<int>(i) % columns, Qt::AlignLeft | Qt::AlignTop);
    }
  }
  for (int s = 0; s < 2; ++s) {
    for (const Card& c : next[s]) c.widget->show();
    sections_[s]->setVisible(!next[s].empty());
    cards_[s] = std::move(next[s]);
  }
  drop_cards(picker, placed);
  settle_current(selected_key, had_focus);
}

std::vector<PortalGrid::Card> PortalGrid::show_section(const kit::PortalPicker& picker,
                                                       const Portals& list,
                                                       const std::string& selected_key,
                                                       bool has_pool,
                                                       std::set<std::string>& placed) {
  // A card is made once per Portal and shown again only when what it shows changed.
  std::vector<Card> cards;
  cards.reserve(list.size());
  for (const auto& p : list) {
    const std::string key = p.key.value_or(std::string());
    const bool in_pool = has_pool && picker.in_pool(key);
    const std::string look = p.name.value_or(std::string()) + '\0' +
                             (key == selected_key ? "s" : "") + (p.favourite ? "*" : "") +
                             (programs_.program(p) ? "+" : "") + (in_pool ? "o" : "") +
                             (has_pool ? "p" : "");
    auto made = made_.find(key);
    if (made == made_.end())
      made = made_.emplace(key, std::pair(std::string(), make_card(key))).first;
    if (made->second.first != look) {
      show_card(made->second.second, p, key == selected_key, in_pool, has_pool);
      made->second.first = look;
    }
    cards.push_back(made->second.second);
    placed.insert(key);
  }
  return cards;
}

void PortalGrid::drop_cards(const kit::PortalPicker& picker, const std::set<std::string>& placed) {
  // Cards the search hides wait; those of Portals gone from the catalogue go.
  std::set<std::string> offered;
  for (const auto& p : picker.portals()) offered.insert(p.key.value_or(std::string()));
  for (auto it = made_.begin(); it != made_.end();) {
    if (!offered.contains(it->first)) {
      delete it->second.second.widget;
      it = made_.erase(it);
      continue;
    }
    if (!placed.contains(it->first)) it->second.second.widget->hide();
    ++it;
  }
}

void PortalGrid::settle_current(const std::string& selected_key, bool had_focus) {
  const auto shown_cards = order();
  if (!current_ || !card(*current_)) {
    current_.reset();
    if (!selected_key.empty() && card(selected_key))
      current_ = selected_key;
    else if (!shown_cards.empty())
      current_ = shown_cards.front()->key;
  }
  // One tab stop for the cards: the current one.
  for (const auto* c : shown_cards)
    c->widget->setFocusPolicy(current_ == c->key ? Qt::StrongFocus : Qt::ClickFocus);
  if (had_focus && current_)
    if (const auto* c = card(*current_)) c->widget->setFocus(Qt::OtherFocusReason);
}

void PortalGrid::reveal_starred() {
  // A card just starred or unstarred is brought into view once the favourites moved it.
  if (!starred_) return;
  const std::string key = *starred_;
  if (card(key)) {
    starred_.reset();
    QTimer::singleShot(0, this, [this, key] {
      if (const auto* c = card(key)) ensureWidgetVisible(c->widget, 0, c->widget->height() / 2);
    });
  }
}

std::vector<const PortalGrid::Card*> PortalGrid::order() const {
  std::vector<const Card*> out;
  for (const auto& list : cards_)
    for (const auto& c : list) out.push_back(&c);
  return out;
}

const PortalGrid::Card* PortalGrid::card(const std::string& key) const {
  for (const auto& list : cards_)
    for (const auto& c : list)
      if (c.key == key) return &c;
  return nullptr;
}

void PortalGrid::star(const std::string& key) {
  if (!picker_) return;
  const auto& portals = picker_->portals();
  const auto it =
      std::find_if(portals.begin(), portals.end(), [&](const auto& p) { return p.key == key; });
  if (it == portals.end()) return;
  starred_ = key;
  start_([](kit::PortalPickerModel& m, kit::PortalStore& s, std::string k,
            bool f) -> asio::awaitable<void> {
    auto sending = s.set_favourite_async(std::move(k), f);
    auto running = m.run_async(std::move(sending));
    co_await std::move(running);
  }(model_, store_, key, !it->favourite));
}

void PortalGrid::focus_card(const std::string& key) {
  const Card* c = card(key);
  if (!c) return;
  current_ = key;
  for (const auto* other : order())
    other->widget->setFocusPolicy(other->key == key ? Qt::StrongFocus : Qt::ClickFocus);
  c->widget->setFocus(Qt::TabFocusReason);
  ensureWidgetVisible(c->widget);
}

bool PortalGrid::on_key(int key, Qt::KeyboardModifiers modifiers) {
  const auto shown = order();
  if (shown.empty()) return false;
  std::size_t index = 0;
  for (std::size_t i = 0; i < shown.size(); ++i)
    if (current_ == shown[i]->key) index = i;
  if (key == Qt::Key_F) {
    // Ctrl+F belongs to the page's search.
    if (modifiers & (Qt::ControlModifier | Qt::AltModifier)) return false;
    star(shown[index]->key);
    return true;
  }
  int step = 0;
  switch (key) {
    case Qt::Key_Left:
      step = -1;
      break;
    case Qt::Key_Right:
      step = 1;
      break;
    case Qt::Key_Up:
      step = -columns;
      break;
    case Qt::Key_Down:
      step = columns;
      break;
    default:
      return false;
  }
  const auto last = static_cast<std::ptrdiff_t>(shown.size()) - 1;
  const auto target =
      std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(index) + step, 0, last);
  focus_card(shown[static_cast<std::size_t>(target)]->key);
  return true;
}

bool PortalGrid::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusIn)
    for (const auto* c : order())
      if (c->widget == watched) current_ = c->key;
  if (event->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(event);
    if (on_key(k->key(), k->modifiers())) return true;
  }
  return QScrollArea::eventFilter(watched, event);
}

void PortalGrid::set_live(bool live) { live_ = live; }

}  // namespace quillmere::configurator
