#include "portal_grid.hpp"

#include <QGridLayout>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "quillmere/configurator_kit/loc/loc.hpp"

namespace quillmere::configurator {

namespace kit = configurator_kit;

namespace {

QString msg_text(kit::Msg id) { return QString::fromUtf8(kit::Loc::current()[id]); }
constexpr int columns = 4;

// A card takes the click anywhere but on its star.
class CardWidget : public QWidget {
 public:
  CardWidget(std::function<void()> clicked, QWidget* parent)
      : QWidget(parent), clicked_(std::move(clicked)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
      clicked_();
  }

 private:
  std::function<void()> clicked_;
};

}  // namespace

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
    l->addWidget(sections_[s]);
  }
  no_match_ = PortalStyles::secondary({}, content_);
  no_match_->setVisible(false);
  l->addWidget(no_match_);
  l->addStretch(1);
  setWidget(content_);
}

PortalGrid::Card PortalGrid::make_card(const kit::PickerPortal& portal, bool selected) {
  Card card;
  card.key = portal.key.value_or(std::string());
  const std::string key = card.key;
  auto* w = new CardWidget([this, key] { start_(model_.choose_async(key)); }, nullptr);
  w->setObjectName("card");
  w->setAttribute(Qt::WA_StyledBackground);
  w->setStyleSheet("#card {" + PortalStyles::get(selected ? "CardRing" : "CardFill") + "}");
  w->setFixedSize(188, 150);
  w->setAccessibleName(QString::fromStdString(portal.name.value_or(key)));
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(6, 6, 6, 6);
  v->setSpacing(4);
  card.preview = new PreviewSceneView(true, w);
  card.preview->setFixedHeight(104);
  card.preview->set_subject(kit::PortalSubjects::subject(portal, model_, programs_, true));
  card.preview->set_live(false);
  v->addWidget(card.preview);
  auto* name = new QLabel(QString::fromStdString(portal.name.value_or(key)), w);
  name->setToolTip(name->text());
  v->addWidget(name);
  card.star = new StarButton(true, w);
  card.star->set(portal.favourite, name->text());
  card.star->move(188 - 6 - 24 - 4, 10);
  const bool favourite = portal.favourite;
  QObject::connect(card.star, &QPushButton::clicked, w, [this, key, favourite] {
    start_([](kit::PortalPickerModel& m, kit::PortalStore& s, std::string k,
              bool f) -> asio::awaitable<void> {
      auto sending = s.set_favourite_async(std::move(k), f);
      auto running = m.run_async(std::move(sending));
      co_await std::move(running);
    }(model_, store_, key, !favourite));
  });
  card.widget = w;
  return card;
}

void PortalGrid::update_from(const kit::PortalPicker& picker, const QString& search) {
  const auto [favourites, others] = picker.sections(search.toStdString());
  const auto selected = picker.selected();
  const std::string selected_key = selected ? selected->key.value_or(std::string()) : std::string();
  // What the cards show: keys, stars, the chosen one, and whether each still is ready.
  // Every listed Portal's program is asked for once; a card's still follows when it is ready.
  for (const auto* list : {&favourites, &others})
    for (const auto& p : *list)
      if (!programs_.state(p)) start_(programs_.load_async(p));
  std::string shown = selected_key + "|";
  for (const auto* list : {&favourites, &others}) {
    for (const auto& p : *list)
      shown += p.key.value_or(std::string()) + (p.favourite ? "*" : "") +
               (programs_.program(p) ? "+" : "") + ",";
    shown += "|";
  }
  const auto mode = picker.choice().mode;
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
  const bool none = favourites.empty() && others.empty() && !search.trimmed().isEmpty();
  no_match_->setVisible(none);
  if (none)
    no_match_->setText(QString::fromStdString(
        kit::Loc::current().format(kit::Msg::PortalSearchNone, {search.trimmed().toStdString()})));
  for (int s = 0; s < 2; ++s) {
    headers_[s]->setVisible(!none);
    subtitles_[s]->setVisible(!none && !subtitles_[s]->text().isEmpty());
  }
  if (shown == shown_) return;
  shown_ = shown;
  const std::vector<kit::PickerPortal>* lists[2] = {&favourites, &others};
  for (int s = 0; s < 2; ++s) {
    for (auto& c : cards_[s]) delete c.widget;
    cards_[s].clear();
    auto* g = static_cast<QGridLayout*>(sections_[s]->layout());
    int i = 0;
    for (const auto& p : *lists[s]) {
      Card card = make_card(p, p.key.value_or(std::string()) == selected_key);
      g->addWidget(card.widget, i / columns, i % columns, Qt::AlignLeft | Qt::AlignTop);
      cards_[s].push_back(card);
      ++i;
    }
    sections_[s]->setVisible(!lists[s]->empty());
  }
}

void PortalGrid::set_live(bool live) { live_ = live; }

}  // namespace quillmere::configurator
