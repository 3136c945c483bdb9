#pragma once
// The Portal page's grid: the Portals offered, in the sections "Favourites" and "Other Portals"
// as the search leaves them, one card per Portal with its still preview, its name and its star.
// A click on a card chooses its Portal; the star stars it. Each Portal's card is made once and
// changed in place when what it shows changed; the grids are filled again only when cards come,
// go or move.

#include <QLabel>
#include <QScrollArea>
#include <QWidget>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "portal_controls.hpp"
#include "preview_scene_view.hpp"
#include "quillmere/configurator_kit/portal_picker_model.hpp"
#include "quillmere/configurator_kit/preview_programs.hpp"

namespace quillmere::configurator {

// A card takes the click anywhere but on its star, and Space or Enter while it has the focus.
class CardWidget : public QWidget {
  Q_OBJECT

 public:
  explicit CardWidget(QWidget* parent);

 Q_SIGNALS:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
};

class PortalGrid : public QScrollArea {
 public:
  struct Card {
    std::string key;
    QWidget* widget = nullptr;
    PreviewSceneView* preview = nullptr;
    QLabel* name = nullptr;
    StarButton* star = nullptr;
  };
  using Start = std::function<void(asio::awaitable<void>)>;

  PortalGrid(configurator_kit::PortalPickerModel& model, configurator_kit::PortalStore& store,
             configurator_kit::PreviewPrograms& programs, Start start, QWidget* parent = nullptr);

  void update_from(const configurator_kit::PortalPicker& picker, const QString& search);
  void set_live(bool live);
  // Keyboard navigation over the shown cards (favourites, then others): the arrows move by one
  // card or one row, F stars the current card; Space and Enter choose it. True when taken.
  bool on_key(int key, Qt::KeyboardModifiers modifiers);
  // The card arrow keys move from.
  const std::optional<std::string>& current_key() const { return current_; }
  // The card of a key, if it is shown.
  const Card* card(const std::string& key) const;
  static constexpr int columns = 4;

  // For tests: the cards of each section in order, the headers and the no-match line.
  const std::vector<Card>& favourites() const { return cards_[0]; }
  const std::vector<Card>& others() const { return cards_[1]; }
  QLabel* header(int section) const { return headers_[section]; }
  QLabel* no_match() const { return no_match_; }
  QLabel* no_favourites() const { return no_favourites_; }

 private:
  // A Portal's card, once: its widgets and what a click and its star do.
  Card make_card(const std::string& key);
  // What the card shows of its Portal, set in place.
  void show_card(const Card& card, const configurator_kit::PickerPortal& portal, bool selected,
                 bool in_pool, bool has_pool);
  void star(const std::string& key);
  void focus_card(const std::string& key);
  std::vector<const Card*> order() const;
  // The steps of update_from: what the cards show in one string, the sections' texts, and the
  // cards placed: each section's shown in place, the unoffered dropped, the current card settled.
  using Portals = std::vector<configurator_kit::PickerPortal>;
  using Sections = std::array<const Portals*, 2>;
  std::string shown_of(const configurator_kit::PortalPicker& picker, const Sections& lists,
                       const std::string& selected_key, bool has_pool) const;
  void show_section_texts(configurator_kit::PortalChoiceMode mode, const Portals& favourites,
                          const Portals& others, const QString& search);
  void place_cards(const configurator_kit::PortalPicker& picker, const Sections& lists,
                   const std::string& selected_key, bool has_pool);
  std::vector<Card> show_section(const configurator_kit::PortalPicker& picker, const Portals& list,
                                 const std::string& selected_key, bool has_pool,
                                 std::set<std::string>& placed);
  void drop_cards(const configurator_kit::PortalPicker& picker,
                  const std::set<std::string>& placed);
  void settle_current(const std::string& selected_key, bool had_focus);
  void reveal_starred();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  configurator_kit::PortalPickerModel& model_;
  configurator_kit::PortalStore& store_;
  configurator_kit::PreviewPrograms& programs_;
  Start start_;
  QWidget* content_ = nullptr;
  QLabel* headers_[2] = {};
  QLabel* subtitles_[2] = {};
  QWidget* sections_[2] = {};
  QLabel* no_match_ = nullptr;
  QLabel* no_favourites_ = nullptr;
  std::vector<Card> cards_[2];
  // Every card made for a Portal still offered, with what it was made to show.
  std::map<std::string, std::pair<std::string, Card>> made_;
  std::string shown_;  // what the cards were built for
  std::optional<std::string> current_;
  std::optional<std::string> starred_;
  std::string last_favourites_;
  std::optional<configurator_kit::PortalPicker> picker_;
  bool live_ = true;
};

}  // namespace quillmere::configurator
