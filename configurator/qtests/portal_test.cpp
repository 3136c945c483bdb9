// The Portal page over the demo Node's catalogue and a real console Node: the name row, the
// stage, the mode segments and their requests, the star, the search box's keys and width, and the
// shared controls.

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>
#include <asio/io_context.hpp>
#include <mutex>

#include "node_model.hpp"
#include "portal_controls.hpp"
#include "portal_view.hpp"
#include "quillmere/configurator_kit/portal_customise_rules.hpp"
#include "store_fixture.hpp"

namespace quillmere::configurator {

namespace {

// The demo's unlock, noting the type of every protected change it is asked to run.
struct RecordingLock final : kit::SessionElevation {
  explicit RecordingLock(std::unique_ptr<kit::SessionElevation> inner) : inner(std::move(inner)) {}
  asio::awaitable<std::optional<kit::IpcFailure>> toggle_async() override {
    return inner->toggle_async();
  }
  asio::awaitable<std::optional<kit::IpcFailure>> run_protected_async(
      Check still_wanted, std::string request_type, Action action,
      std::optional<Confirmation> confirmation) override {
    {
      std::lock_guard hold(lock);
      types.push_back(request_type);
    }
    return inner->run_protected_async(std::move(still_wanted), std::move(request_type),
                                      std::move(action), std::move(confirmation));
  }
  bool can_toggle() const override { return inner->can_toggle(); }
  std::vector<std::string> recorded() {
    std::lock_guard hold(lock);
    return types;
  }

  std::unique_ptr<kit::SessionElevation> inner;
  std::mutex lock;
  std::vector<std::string> types;
};

struct Fixture : testing::StoreFixture {
  std::unique_ptr<QWidget> window;
  PortalView* view = nullptr;
  // The shell refreshes its pages on every change of the Node model, from the first one on.
  NodeModel node_model{*store};

  // `behind`: the page sits in a stack behind another page, as the shell opens on the Group page.
  QStackedWidget* stack = nullptr;

  explicit Fixture(bool console, bool no_portals = false, bool user_portal = false,
                   bool behind = false)
      : StoreFixture(console ? testing::NodeKind::Console : testing::NodeKind::Demo, no_portals) {
    if (console) {
      if (user_portal) {
        // The built-in spiral, installed as a package of the user's.
        const QString portals = node.data_dir() + "/portals";
        QDir().mkpath(portals);
        QFile::copy(QString(QUILLMERE_BUILTIN_PORTALS) + "/spiral.portal",
                    portals + "/spiral.portal");
      }
      if (!node.start()) qFatal("the console Node did not start");
    }
    run_loop("portal_test");
    window = std::make_unique<QWidget>();
    window->resize(900, 640);
    auto* l = new QVBoxLayout(window.get());
    l->setContentsMargins(0, 0, 0, 0);
    if (behind) {
      stack = new QStackedWidget(window.get());
      stack->addWidget(new QWidget(stack));
      view = new PortalView(*store, io.get_executor(), stack);
      stack->addWidget(view);
      l->addWidget(stack);
    } else {
      view = new PortalView(*store, io.get_executor(), window.get());
      l->addWidget(view);
    }
    QObject::connect(&node_model, &NodeModel::changed, view, &PortalView::update_from_store);
    window->show();
  }
  ~Fixture() {
    window.reset();
    stop_pool();
  }
  // The window's lock, as the shell's window holds it, over the demo's recorded unlock.
  RecordingLock* hold_lock() {
    auto recording = std::make_unique<RecordingLock>(lock());
    RecordingLock* raw = recording.get();
    new SessionLock(std::move(recording), io.get_executor(), window.get());
    return raw;
  }
  bool ready() {
    return QTest::qWaitFor(
        [&] {
          return view->model().picker().state() == kit::PickerState::Ready &&
                 view->mode_segments()->is_enabled_tree();
        },
        20000);
  }
};

}  // namespace

class PortalTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void before_the_catalogue_the_name_row_is_blank() {
    // A store that never connects: the picker waits.
    asio::io_context io;
    kit::NodeStore store(io.get_executor(), "/nonexistent/quillmere.sock",
                         std::chrono::milliseconds(200));
    PortalView view(store, io.get_executor());
    QCOMPARE(view.headline()->text(), QString(" "));
    QVERIFY(view.badge()->isHidden());
    QVERIFY(view.star()->isHidden());
    QVERIFY(view.caption()->isHidden());
    QVERIFY(!view.mode_segments()->is_enabled_tree());
    QCOMPARE(view.mode_segments()->opacity(), 0.5);
    QVERIFY(!view.customise_button()->isEnabled());
    QVERIFY(view.customise_host()->toolTip().isEmpty());
    QVERIFY(!view.isEnabled());
  }

  void demo_page_stages_the_chosen_portal_and_names_its_palette() {
    Fixture f(false);
    QVERIFY(f.ready());
    const auto selected = f.view->model().picker().selected();
    QVERIFY(selected);
    QCOMPARE(f.view->headline()->text(), QString::fromStdString(*selected->name));
    QVERIFY(!f.view->badge()->isHidden());
    QVERIFY(f.view->customise_button()->isEnabled());
    // The caption names the palette of the stage's run once the timer ticks.
    QVERIFY(
        QTest::qWaitFor([&] { return f.view->caption()->text().startsWith("Palette: "); }, 2000));
    // The demo Node hands out the program this build's device runs (its Direct3D program, or
    // the GLSL twin): the stage plays it.
    QCOMPARE(f.view->stage()->height(), 140);
    QVERIFY(QTest::qWaitFor([&] { return f.view->preview()->subject() != nullptr; }, 5000));
  }

  void mode_segments_send_the_mode_and_follow_the_node() {
    Fixture f(false);
    QVERIFY(f.ready());
    auto* segments = f.view->mode_segments();
    QVERIFY(segments->is_enabled_tree());
    const int before = segments->selected();
    QVERIFY(before >= 0);
    const int target = before == 2 ? 1 : 2;
    segments->buttons()[static_cast<std::size_t>(target)]->click();
    // The click alone does not move the selection: the Node's answer does.
    QCOMPARE(segments->selected(), before);
    QVERIFY(QTest::qWaitFor([&] { return segments->selected() == target; }, 10000));
    const auto mode = f.store->slices().portal_catalogue->choice->mode;
    QCOMPARE(static_cast<int>(mode),
             target == 2 ? static_cast<int>(kit::PortalChoiceMode::RandomAll)
                         : static_cast<int>(kit::PortalChoiceMode::RandomFavourite));
    const QString badge = f.view->badge()->text();
    QVERIFY(badge == "In the pool" || badge == "Not in the pool");
  }

  void the_star_toggles_the_chosen_portals_favourite() {
    Fixture f(false);
    QVERIFY(f.ready());
    const bool was = f.view->model().picker().selected()->favourite;
    QCOMPARE(f.view->star()->favourite(), was);
    f.view->star()->click();
    QVERIFY(QTest::qWaitFor([&] { return f.view->star()->favourite() == !was; }, 10000));
    QCOMPARE(f.view->model().picker().selected()->favourite, !was);
    QCOMPARE(f.view->star()->glyph_colour() == PortalStyles::star_colour(), !was);
    QCOMPARE(f.view->star()->toolTip(),
             QString(!was ? "Remove from Favourites" : "Add to Favourites"));
  }

  void the_star_keeps_its_place_when_the_badge_changes_its_words() {
    Fixture f(false);
    QVERIFY(f.ready());
    auto* segments = f.view->mode_segments();
    const auto star_x = [&] {
      QApplication::processEvents();
      return f.view->star()->mapTo(f.window.get(), QPoint(0, 0)).x();
    };
    segments->buttons()[0]->click();
    QVERIFY(QTest::qWaitFor([&] { return f.view->badge()->text() == "In use"; }, 10000));
    const int x = star_x();
    segments->buttons()[2]->click();
    QVERIFY(QTest::qWaitFor([&] { return f.view->badge()->text() == "In the pool"; }, 10000));
    QCOMPARE(star_x(), x);
  }

  void escape_empties_the_search_box_and_its_width_is_held_to_170() {
    Fixture f(false);
    QVERIFY(f.ready());
    auto* search = f.view->search_box();
    search->setText("spi");
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(search, &esc);
    QVERIFY(search->text().isEmpty());
    QVERIFY(esc.isAccepted());
    // In an empty box Escape is left to others.
    QKeyEvent again(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    again.setAccepted(false);
    QVERIFY(!static_cast<QObject*>(f.view)->eventFilter(search, &again));
    f.window->resize(2000, 640);
    QVERIFY(QTest::qWaitFor([&] { return search->width() == 170; }, 2000));
  }

  void grid_sections_search_and_a_starred_card_moves() {
    Fixture f(false);
    QVERIFY(f.ready());
    auto* grid = f.view->grid();
    QVERIFY(grid->isVisible());
    const auto& picker = f.view->model().picker();
    QCOMPARE(grid->favourites().size() + grid->others().size(), picker.portals().size());
    QCOMPARE(grid->favourites().size(), picker.favourites().size());
    QCOMPARE(grid->header(0)->text(), QString("Favourites"));
    QCOMPARE(grid->header(1)->text(), QString("Other Portals"));
    QVERIFY(!grid->others().empty());
    // Starring a card of the others moves that same card to the favourites, its star now on;
    // the favourites' cards stay the widgets they were.
    const std::string key = grid->others().front().key;
    QPointer<QWidget> starred = grid->others().front().widget;
    std::vector<QPointer<QWidget>> kept;
    for (const auto& c : grid->favourites()) kept.emplace_back(c.widget);
    grid->others().front().star->click();
    QVERIFY(QTest::qWaitFor(
        [&] {
          const auto& fav = grid->favourites();
          return std::any_of(fav.begin(), fav.end(), [&](const auto& c) { return c.key == key; });
        },
        10000));
    QCOMPARE(grid->card(key)->widget, starred.data());
    QVERIFY(grid->card(key)->star->favourite());
    QVERIFY(starred->isVisible());
    for (const auto& w : kept) {
      QVERIFY(w);
      QVERIFY(std::any_of(grid->favourites().begin(), grid->favourites().end(),
                          [&](const auto& c) { return c.widget == w.data(); }));
    }
    // A search with no match says so; clearing it brings the cards back.
    f.view->search_box()->setText("zzzz-nothing");
    QVERIFY(grid->no_match()->isVisible());
    QCOMPARE(grid->no_match()->text(), QString::fromUtf8("No Portal matches “zzzz-nothing”."));
    QVERIFY(grid->favourites().empty() && grid->others().empty());
    f.view->search_box()->clear();
    QVERIFY(!grid->no_match()->isVisible());
    QCOMPARE(grid->favourites().size() + grid->others().size(), picker.portals().size());
  }

  void clicking_a_card_chooses_its_portal() {
    Fixture f(false);
    QVERIFY(f.ready());
    auto* grid = f.view->grid();
    const std::string chosen = *f.view->model().picker().selected()->key;
    const PortalGrid::Card* other = nullptr;
    for (const auto* list : {&grid->favourites(), &grid->others()})
      for (const auto& c : *list)
        if (!other && c.key != chosen) other = &c;
    QVERIFY(other);
    const std::string key = other->key;
    QTest::mouseClick(other->widget, Qt::LeftButton, {}, QPoint(40, 40));
    QVERIFY(QTest::qWaitFor(
        [&] {
          const auto c = f.store->slices().portal_catalogue;
          return c && c->choice && c->choice->portal == key;
        },
        10000));
    QVERIFY(QTest::qWaitFor([&] { return f.view->model().picker().selected()->key == key; }, 5000));
  }

  void controls_badge_star_and_segment_keys() {
    Badge badge;
    badge.set("x", static_cast<BadgeTone>(7));
    QCOMPARE(badge.style_key(), QString("BadgeError"));
    // The look comes from the application's style table, and follows a change of tone.
    badge.ensurePolished();
    QCOMPARE(badge.palette().color(QPalette::WindowText), QColor(160, 30, 20));
    badge.set("x", BadgeTone::Neutral);
    QCOMPARE(badge.style_key(), QString("BadgeNeutral"));
    QCOMPARE(badge.palette().color(QPalette::WindowText), QColor(0, 0, 0, 198));

    StarButton compact(true), normal(false);
    compact.set(false, "Spiral");
    normal.set(false, "Spiral");
    QCOMPARE(compact.glyph_colour(), QColor(Qt::white));
    QVERIFY(normal.glyph_colour() != QColor(Qt::white));
    QCOMPARE(compact.size(), QSize(24, 24));
    QCOMPARE(normal.size(), QSize(28, 28));
    QCOMPARE(compact.accessibleName(), QString("Add Spiral to Favourites"));
    QCOMPARE(compact.focusPolicy(), Qt::ClickFocus);
    normal.set(true, "Spiral");
    QCOMPARE(normal.glyph_colour(), QColor(255, 200, 61));
    QCOMPARE(normal.accessibleName(), QString("Remove Spiral from Favourites"));

    QWidget host;
    auto* segments = new Segments("Mode", {{"A", {}}, {"B", {}}, {"C", {}}}, &host);
    std::vector<int> chosen;
    QObject::connect(segments, &Segments::chosen, [&](int i) { chosen.push_back(i); });
    host.show();
    // No segment focused and none selected: Right chooses segment 1.
    QVERIFY(segments->on_key(Qt::Key_Right));
    QCOMPARE(chosen, std::vector<int>{1});
    QCOMPARE(segments->selected(), -1);  // the owner decides
    // With the last focused, Right is taken but chooses nothing; Left chooses the previous one.
    segments->buttons()[2]->setFocus();
    QApplication::processEvents();
    if (segments->buttons()[2]->hasFocus()) {
      QVERIFY(segments->on_key(Qt::Key_Right));
      QCOMPARE(chosen.size(), std::size_t{1});
      QVERIFY(segments->on_key(Qt::Key_Left));
      QCOMPARE(chosen.back(), 1);
    }
    QVERIFY(!segments->on_key(Qt::Key_Up));
    segments->set_enabled(false);
    QCOMPARE(segments->opacity(), 0.5);
    QVERIFY(!segments->on_key(Qt::Key_Right));
  }

  void customise_panel_adds_renames_twice_and_deletes_a_palette() {
    Fixture f(false);
    QVERIFY(f.ready());
    const auto selected = *f.view->model().picker().selected();
    f.view->customise_button()->click();
    auto* panel = f.view->open_panel();
    QVERIFY(panel);
    QVERIFY(f.view->customise_flyout()->isVisible());
    QCOMPARE(panel->width(), 360);
    QCOMPARE(panel->headline()->text(), "Customise " + QString::fromStdString(*selected.name));
    QCOMPARE(panel->tabs()->selected(), 0);
    const auto palettes = f.view->model().palettes(selected);
    QCOMPARE(panel->palette_rows().size(), palettes.size());
    const std::string declared = *palettes.front().name;
    // A declared palette keeps its name: no name box, no Delete, Reset only once edited.
    panel->row(declared)->edit_button()->click();
    auto* built_in = panel->row(declared)->editor();
    QVERIFY(built_in);
    QCOMPARE(built_in->read_only_name()->text(),
             QString::fromStdString(declared) + QString::fromUtf8(" · built-in"));
    QVERIFY(built_in->name_box()->isHidden() && built_in->delete_button()->isHidden());
    QCOMPARE(built_in->reset_button()->isHidden(), !palettes.front().edited);
    QCOMPARE(panel->row(declared)->edit_button()->text(), QString("Done"));
    built_in->done_button()->click();
    QVERIFY(!panel->row(declared)->editor());
    const int builds = panel->palette_builds();

    // Add Palette: the first free name, its editor open at once.
    panel->add_button()->click();
    QVERIFY(QTest::qWaitFor(
        [&] { return panel->row("My Palette 1") && panel->row("My Palette 1")->editor(); }, 10000));
    QCOMPARE(panel->row("My Palette 1")->tag()->text(), QString("custom"));
    QVERIFY(panel->palette_builds() > builds);
    // Enter sends the trimmed name; the editor stays open under it, also a second time.
    for (const char* name : {"Night", "Night sky"}) {
      auto* editor =
          panel->editing_palette() ? panel->row(*panel->editing_palette())->editor() : nullptr;
      QVERIFY(editor);
      editor->name_box()->setText(QString("  ") + name + "  ");
      QTest::keyClick(editor->name_box(), Qt::Key_Return);
      QVERIFY(
          QTest::qWaitFor([&] { return panel->row(name) && panel->row(name)->editor(); }, 10000));
      QCOMPARE(panel->editing_palette(), std::optional<std::string>(name));
    }
    QVERIFY(!panel->row("My Palette 1") && !panel->row("Night"));
    // A taken name is the Node's to refuse: the page's error line says so, and nothing above or
    // below it moves for it.
    const auto place = [&] {
      QApplication::processEvents();
      return std::pair(f.view->stage()->mapTo(f.window.get(), QPoint(0, 0)),
                       f.view->footer()->mapTo(f.window.get(), QPoint(0, 0)));
    };
    const auto before = place();
    const QSize window_size = f.window->size();
    auto* editor = panel->row("Night sky")->editor();
    editor->name_box()->setText(QString::fromStdString(declared));
    QTest::keyClick(editor->name_box(), Qt::Key_Return);
    QVERIFY(QTest::qWaitFor([&] { return f.view->error_line()->isVisible(); }, 10000));
    QCOMPARE(f.view->error_text()->text(), QString("The name is taken or too long"));
    QCOMPARE(place(), before);
    QCOMPARE(f.window->size(), window_size);
    QVERIFY(panel->row("Night sky"));
    // Delete closes the editor before the Node answers, then the row goes.
    panel->row("Night sky")->editor()->delete_button()->click();
    QVERIFY(!panel->row("Night sky")->editor());
    QVERIFY(!panel->editing_palette());
    QVERIFY(QTest::qWaitFor([&] { return !panel->row("Night sky"); }, 10000));
    QCOMPARE(panel->palette_rows().size(), palettes.size());
  }

  void customise_random_switch_sends_once_and_rows_follow_the_mode() {
    Fixture f(false);
    QVERIFY(f.ready());
    const auto selected = *f.view->model().picker().selected();
    f.view->open_customise();
    auto* panel = f.view->open_panel();
    QVERIFY(panel);
    const bool was = f.view->model().picker().random_palettes(selected);
    QCOMPARE(panel->random_switch()->isChecked(), was);
    auto* first = panel->palette_rows().front();
    QCOMPARE(first->tick_box()->isHidden(), !was);
    QCOMPARE(first->radio_button()->isHidden(), was);
    panel->random_switch()->click();
    QVERIFY(QTest::qWaitFor(
        [&] { return f.view->model().picker().random_palettes(selected) == !was; }, 10000));
    QTRY_COMPARE(panel->random_switch()->isChecked(), !was);
    QCOMPARE(panel->random_hint()->text(),
             QString(!was ? "Each Hop uses one of the ticked Palettes."
                          : "Every Hop uses the Palette selected below."));
    QCOMPARE(first->tick_box()->isHidden(), was);
    if (!was) {
      // With one ticked palette its box cannot be unticked; the others can be ticked.
      const auto rows = panel->palette_rows();
      const auto ticked = std::count_if(rows.begin(), rows.end(),
                                        [](auto* r) { return r->tick_box()->isChecked(); });
      if (ticked == 1)
        for (auto* r : rows) QCOMPARE(r->tick_box()->isEnabled(), !r->tick_box()->isChecked());
    }
    // The accessible names say which palette each control is for.
    QCOMPARE(first->radio_button()->accessibleName(),
             "Use " + QString::fromStdString(first->name()));
    QCOMPARE(first->tick_box()->accessibleName(),
             QString::fromStdString(first->name()) + " in the random rotation");
  }

  void customise_style_tab_drags_without_sending_and_commits_once() {
    Fixture f(false);
    QVERIFY(f.ready());
    const auto selected = *f.view->model().picker().selected();
    f.view->open_customise();
    auto* panel = f.view->open_panel();
    panel->tabs()->buttons()[1]->click();
    QVERIFY(panel->style_tab_shown());
    QCOMPARE(panel->tabs()->selected(), 1);
    const auto sliders = f.view->model().style(selected);
    QCOMPARE(panel->slider_rows().size(), sliders.size());
    QVERIFY(panel->no_style()->isHidden());
    auto* row = panel->slider_rows().front();
    const auto& range = row->range();
    QCOMPARE(range.step, (range.maximum - range.minimum) / 200);
    QCOMPARE(row->control()->pageStep() * range.step, range.large_change);
    const std::string slider = *sliders.front().slider.key;
    const auto stored = [&]() -> std::optional<double> {
      const auto& s = f.view->model().picker().settings_of(*selected.key).style;
      const double* v = s.find(slider);
      return v ? std::optional<double>(*v) : std::nullopt;
    };
    const auto before = stored();
    // A drag makes a draft: the label follows, nothing is sent.
    row->step_by(row->control()->value() < 100 ? 40 : -40);
    const double dragged = row->control_value();
    QCOMPARE(f.view->model().style(selected).front().value, dragged);
    QCOMPARE(row->value_label()->text(),
             QString::fromStdString(kit::SliderText::format(
                 dragged, sliders.front().slider.unit.value_or(std::string()))));
    QTest::qWait(300);
    QCOMPARE(stored(), before);
    // Letting go sends it once; Reset Style then has something to reset.
    row->commit();
    QVERIFY(QTest::qWaitFor([&] { return stored() == std::optional<double>(dragged); }, 10000));
    QVERIFY(QTest::qWaitFor([&] { return panel->reset_style_button()->isEnabled(); }, 5000));
    panel->reset_style_button()->click();
    QVERIFY(QTest::qWaitFor([&] { return !stored(); }, 10000));
  }

  void customise_flyout_closes_when_the_group_chooses_another_portal() {
    Fixture f(false);
    QVERIFY(f.ready());
    f.view->open_customise();
    QVERIFY(f.view->open_panel());
    const std::string chosen = *f.view->model().picker().selected()->key;
    std::string other;
    for (const auto& p : f.view->model().picker().portals())
      if (*p.key != chosen) other = *p.key;
    f.view->run_ready();
    // Another Node's choice, as the store receives it.
    auto done = base::async::spawn(
        f.io, "choice", [](kit::NodeStore& store, std::string key) -> asio::awaitable<void> {
          auto sending = store.set_portal_choice_async(kit::PortalChoiceMode::Same, std::move(key));
          co_await std::move(sending);
        }(*f.store, other));
    QVERIFY(QTest::qWaitFor([&] { return !f.view->open_panel(); }, 10000));
    QVERIFY(QTest::qWaitFor([&] { return done.finished(); }, 5000));
    QVERIFY(!f.view->customise_flyout()->isVisible());
  }

  void controls_swatch_and_hex() {
    Swatch swatch(44, 16);
    std::vector<kit::Colour> eight;
    for (std::uint8_t i = 0; i < 8; ++i) eight.push_back({i, i, i});
    swatch.set(eight);
    QCOMPARE(swatch.shown().size(), std::size_t{6});
    swatch.set({{1, 2, 3}, {4, 5, 6}});
    QCOMPARE(swatch.shown().size(), std::size_t{2});
    QCOMPARE(Swatch::hex({0, 10, 255}), QString("#000AFF"));
    QCOMPARE(Swatch::hex({255, 128}), QString("#FF80"));
    QCOMPARE(Swatch::rgb({255}), QColor(255, 0, 0));
  }

  void a_colour_picked_shows_at_once_and_is_sent_after_the_pause() {
    Fixture f(false);
    QVERIFY(f.ready());
    const auto selected = *f.view->model().picker().selected();
    f.view->open_customise();
    auto* panel = f.view->open_panel();
    auto* row = panel->palette_rows().front();
    const std::string name = row->name();
    row->edit_button()->click();
    auto* editor = row->editor();
    QVERIFY(editor && !editor->slots().empty());
    auto& slot = *editor->slots().front();
    QCOMPARE(slot.button->accessibleName().left(18), QString("Choose the colour "));
    slot.button->click();
    QVERIFY(slot.flyout->isVisible());
    QVERIFY(slot.sync.has_value());
    // The flyout sits below the stage, beside the panel, inside the window.
    const QPoint at = slot.flyout->pos() - f.window->mapToGlobal(QPoint(0, 0));
    QVERIFY(at.y() >= f.view->stage_bounds().bottom + 8 - 1);
    const QRect beside(slot.flyout->pos(), slot.flyout->size());
    const QRect panel_rect(panel->mapToGlobal(QPoint(0, 0)), panel->size());
    QVERIFY(!beside.intersects(panel_rect));
    QVERIFY(beside.right() < panel_rect.left());  // the room is on the panel's left
    QCOMPARE(slot.flyout->width(), slot.picker->sizeHint().width() + 26);
    const auto edits = [&] {
      const auto* e = f.view->model().picker().settings_of(*selected.key).palette_edits.find(name);
      return e ? e->size() : std::size_t{0};
    };
    QCOMPARE(edits(), std::size_t{0});
    // As the user drags in the picker: the swatch follows at once, one request after the pause.
    slot.picker->set_colour(QColor(10, 20, 30));
    slot.picker->set_colour(QColor(12, 34, 56));
    QCOMPARE(row->swatch()->shown().front(), (kit::Colour{12, 34, 56}));
    QCOMPARE(slot.hex->text(), QString("#0C2238"));
    QCOMPARE(edits(), std::size_t{0});
    QVERIFY(QTest::qWaitFor([&] { return edits() > 0; }, 10000));
    QVERIFY(QTest::qWaitFor([&] { return row->tag()->text() == "edited"; }, 5000));
    QCOMPARE(slot.picker->colour(), QColor(12, 34, 56));  // the echo does not move it
    QVERIFY(editor->reset_button()->isVisible());
    QVERIFY(editor->as_shipped()->isHidden());
    editor->reset_button()->click();
    QVERIFY(QTest::qWaitFor([&] { return edits() == 0; }, 10000));
    editor->close_picker();
    QVERIFY(!slot.sync.has_value());
  }

  void footer_lists_the_notices_and_reload_runs_through_the_protected_runner() {
    Fixture f(false);
    QVERIFY(f.ready());
    RecordingLock* lock = f.hold_lock();
    auto* footer = f.view->footer();
    const auto notices = kit::Notices::of(f.view->model(), f.view->model().picker());
    QVERIFY(!notices.empty());  // the demo's shadowed nebula and its unreadable package
    QVERIFY(!footer->isHidden());
    QVERIFY(!footer->notices_button()->isHidden());
    QVERIFY(footer->all_loaded()->isHidden());
    QCOMPARE(footer->caution_text()->text(),
             QString("Portal package notices: %1").arg(notices.size()));
    QCOMPARE(footer->notices_button()->accessibleName(), footer->caution_text()->text());
    QStringList want = {"Portals that could not load are not listed; these notices say why."};
    for (const auto& n : notices) want << QString::fromStdString(n);
    QCOMPARE(footer->listed(), want);
    // The same notices again leave the list as it is.
    const int builds = footer->list_builds();
    f.view->update_from_store();
    QCOMPARE(footer->list_builds(), builds);
    footer->notices_button()->click();
    QVERIFY(footer->notices_flyout()->isVisible());
    footer->notices_flyout()->hide();

    const bool locked = f.store->requires_unlock("ReloadPortals");
    QCOMPARE(footer->reload()->isHidden(), locked);
    QCOMPARE(footer->reload()->button()->text(), QString("Reload Portals"));
    QVERIFY(footer->reload()->button()->isEnabled());
    const auto has_comet = [&] {
      for (const auto& p : f.view->model().picker().portals())
        if (p.key == std::optional<std::string>("comet")) return true;
      return false;
    };
    QVERIFY(!has_comet());
    footer->reload()->button()->click();
    QVERIFY(QTest::qWaitFor(has_comet, 10000));
    QCOMPARE(lock->recorded(), std::vector<std::string>{"ReloadPortals"});
    QVERIFY(QTest::qWaitFor([&] { return footer->reload()->button()->isEnabled(); }, 5000));
    QCOMPARE(footer->reload()->button()->text(), QString("Reload Portals"));
  }

  void an_empty_catalogue_shows_the_error_state_with_its_reasons() {
    Fixture f(false, true);
    QVERIFY(QTest::qWaitFor(
        [&] { return f.view->model().picker().state() == kit::PickerState::Empty; }, 20000));
    f.view->update_from_store();
    auto* state = f.view->error_state();
    QVERIFY(!state->isHidden());
    QVERIFY(f.view->grid()->isHidden());
    QCOMPARE(f.view->headline()->text(), QString("No Portals"));
    QCOMPARE(state->title()->text(), QString("No Portals available"));
    const auto skipped = f.view->model().skipped();
    QVERIFY(!skipped.empty());
    QVERIFY(state->explanation()->text().startsWith(
        "Quillmere could not use any Portal package on this PC; the reasons are below."));
    QCOMPARE(state->reasons().size(), static_cast<qsizetype>(skipped.size()));
    QCOMPARE(state->reasons().front(),
             QString::fromStdString(*skipped.front().name) +
                 " was skipped: " + QString::fromStdString(*skipped.front().reason));
    const bool locked = f.store->requires_unlock("ReloadPortals");
    QCOMPARE(state->lock_hint()->isHidden(), !locked);
    QCOMPARE(state->reload()->isHidden(), locked);
  }

  void a_palette_added_renamed_and_deleted_on_the_page_reaches_a_real_node() {
    Fixture f(true, false, true);
    QVERIFY(QTest::qWaitFor(
        [&] { return f.view->model().picker().state() != kit::PickerState::Waiting; }, 20000));
    const auto& picker = f.view->model().picker();
    if (picker.state() != kit::PickerState::Ready) {
      qWarning() << "a console Node offers no Portal here";
      QFAIL("the user's spiral package was not offered");
    }
    QVERIFY(QTest::qWaitFor([&] { return f.view->customise_button()->isEnabled(); }, 10000));
    f.view->open_customise();
    auto* panel = f.view->open_panel();
    QVERIFY(panel);
    panel->add_button()->click();
    const auto stored = [&] {
      const auto c = f.store->slices().portal_catalogue;
      if (!c) return std::vector<std::string>{};
      std::vector<std::string> names;
      if (const auto* s = c->settings.find(panel->portal_key()))
        for (const auto& u : s->user_palettes.items()) names.push_back(u.name.value_or(""));
      return names;
    };
    QVERIFY(QTest::qWaitFor([&] { return stored() == std::vector<std::string>{"My Palette 1"}; },
                            10000));
    // The row shows with the Node's event; its editor opens once the request's answer is back,
    // which may come later.
    QVERIFY(QTest::qWaitFor(
        [&] { return panel->row("My Palette 1") && panel->row("My Palette 1")->editor(); }, 5000));
    // A name typed into the name box, which has the focus, and then a real click on a button
    // of the editor without Enter: the click leaves the focus where it is, so that only the
    // button's own request goes.
    const auto type_name = [&](PaletteEditor* editor, const QString& name) {
      // The editor is laid out in the panel before anything of it can be clicked.
      if (!QTest::qWaitFor([&] { return editor->delete_button()->height() > 0; }, 5000))
        return false;
      editor->name_box()->setFocus(Qt::MouseFocusReason);
      if (!QTest::qWaitFor([&] { return editor->name_box()->hasFocus(); }, 5000)) return false;
      editor->name_box()->selectAll();
      QTest::keyClicks(editor->name_box(), name);
      return editor->name_box()->text() == name;
    };
    const auto settled = [&](const std::vector<std::string>& names) {
      if (!QTest::qWaitFor([&] { return stored() == names; }, 10000)) return false;
      QTest::qWait(500);  // nothing else arrives after it
      return stored() == names && !f.view->error_line()->isVisible();
    };
    QVERIFY(type_name(panel->row("My Palette 1")->editor(), "Dusk"));
    QTest::mouseClick(panel->row("My Palette 1")->editor()->done_button(), Qt::LeftButton);
    QVERIFY(settled({"Dusk"}));
    // Delete removes the palette under its stored name and drops the typed one.
    QVERIFY(QTest::qWaitFor([&] { return panel->row("Dusk") != nullptr; }, 5000));
    panel->row("Dusk")->edit_button()->click();
    QVERIFY(panel->row("Dusk")->editor());
    QVERIFY(type_name(panel->row("Dusk")->editor(), "Dawn"));
    QTest::mouseClick(panel->row("Dusk")->editor()->delete_button(), Qt::LeftButton);
    QVERIFY(settled({}));
    QVERIFY(!panel->row("Dusk") && !panel->row("Dawn"));
  }

  void grid_keys_move_over_both_sections_choose_and_star() {
    Fixture f(false);
    QVERIFY(f.ready());
    auto* grid = f.view->grid();
    const auto& picker = f.view->model().picker();
    const std::string chosen = *picker.selected()->key;
    // The current card starts as the chosen one; it alone is the grid's tab stop.
    QCOMPARE(grid->current_key(), std::optional<std::string>(chosen));
    QCOMPARE(grid->card(chosen)->widget->focusPolicy(), Qt::StrongFocus);
    QVERIFY(grid->card(chosen)->widget->accessibleName().endsWith(", selected"));
    QCOMPARE(grid->card(chosen)->widget->accessibleDescription(),
             QString("Arrow keys move, Space chooses, F stars"));
    std::vector<std::string> order;
    for (const auto* list : {&grid->favourites(), &grid->others()})
      for (const auto& c : *list) order.push_back(c.key);
    QVERIFY(order.size() > 2 * PortalGrid::columns);
    const auto at = [&] {
      return std::find(order.begin(), order.end(), *grid->current_key()) - order.begin();
    };
    // Up in the first row goes to the first card; Right on the last stays there.
    QVERIFY(grid->on_key(Qt::Key_Up, {}));
    QVERIFY(grid->on_key(Qt::Key_Up, {}));
    QCOMPARE(at(), 0);
    QVERIFY(grid->on_key(Qt::Key_Down, {}));
    QCOMPARE(at(), PortalGrid::columns);
    QVERIFY(grid->on_key(Qt::Key_Left, {}));
    QCOMPARE(at(), PortalGrid::columns - 1);
    for (std::size_t i = 0; i < order.size() + 2; ++i) QVERIFY(grid->on_key(Qt::Key_Right, {}));
    QCOMPARE(at(), static_cast<long>(order.size()) - 1);
    QVERIFY(!grid->on_key(Qt::Key_A, {}));
    QVERIFY(!grid->on_key(Qt::Key_F, Qt::ControlModifier));  // the page's search

    // F stars the current card: an other Portal moves to the favourites.
    const std::string last = *grid->current_key();
    const auto in_favourites = [&](const std::string& key) {
      const auto& fav = grid->favourites();
      return std::any_of(fav.begin(), fav.end(), [&](const auto& c) { return c.key == key; });
    };
    const bool was_favourite = in_favourites(last);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_F, Qt::NoModifier, "f");
    QApplication::sendEvent(grid->card(last)->widget, &press);
    QVERIFY(QTest::qWaitFor([&] { return in_favourites(last) != was_favourite; }, 10000));
    QCOMPARE(grid->current_key(), std::optional<std::string>(last));
    // Space on a card chooses its Portal.
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
    QApplication::sendEvent(grid->card(last)->widget, &space);
    QVERIFY(QTest::qWaitFor(
        [&] { return f.view->model().picker().selected()->key == std::optional(last); }, 10000));
    QVERIFY(QTest::qWaitFor(
        [&] { return grid->card(last)->widget->accessibleName().endsWith(", selected"); }, 5000));
  }

  void the_stage_is_named_and_its_picture_hidden_from_assistive_technology() {
    Fixture f(false);
    QVERIFY(f.ready());
    QCOMPARE(f.view->stage()->accessibleName(),
             QString("A preview of a Hop across two Screens with the selected Portal"));
    QVERIFY(AccessibilityView::is_raw(f.view->preview()));
    auto* raw = QAccessible::queryAccessibleInterface(f.view->preview());
    QVERIFY(raw && raw->state().invisible && raw->text(QAccessible::Name).isEmpty());
    auto* named = QAccessible::queryAccessibleInterface(f.view->stage());
    QVERIFY(named && !named->state().invisible);
  }

  void grid_headers_follow_the_favourites_and_a_search_of_spaces() {
    Fixture f(false);
    QVERIFY(f.ready());
    auto* grid = f.view->grid();
    // Unstar every favourite: with no search the header shows the empty text and no panel.
    for (const auto& p : f.view->model().picker().favourites()) {
      auto sending = base::async::spawn(
          f.io, "unstar", [](kit::NodeStore& store, std::string key) -> asio::awaitable<void> {
            auto unstarring = store.set_favourite_async(std::move(key), false);
            co_await std::move(unstarring);
          }(*f.store, *p.key));
      QVERIFY(QTest::qWaitFor([&] { return sending.finished(); }, 10000));
    }
    QVERIFY(QTest::qWaitFor([&] { return grid->favourites().empty(); }, 10000));
    QVERIFY(!grid->header(0)->isHidden());
    QVERIFY(!grid->no_favourites()->isHidden());
    QCOMPARE(grid->no_favourites()->text(),
             QString("No favourites yet. Star a Portal to keep it here."));
    // Spaces show every Portal yet count as a search: the empty favourites stay out of sight.
    f.view->search_box()->setText("   ");
    QCOMPARE(grid->others().size(), f.view->model().picker().portals().size());
    QVERIFY(grid->header(0)->isHidden());
    QVERIFY(grid->no_favourites()->isHidden());
    QVERIFY(grid->no_match()->isHidden());
    // No match: the text as typed, both sections hidden.
    f.view->search_box()->setText(" zz-none ");
    QCOMPARE(grid->no_match()->text(), QString::fromUtf8("No Portal matches “ zz-none ”."));
    QVERIFY(grid->header(0)->isHidden() && grid->header(1)->isHidden());
  }

  void the_stage_plays_a_real_node_s_spiral_in_ten_fresh_starts() {
#ifdef _WIN32
    QSKIP(
        "Wine's Direct3D draws only under an X server, and its Windows is older than the "
        "built-in spiral package needs: the Linux build shows this");
#endif
    for (int start = 0; start < 10; ++start) {
      // A fresh page and Node each time, the Portal page chosen after the window opened.
      Fixture f(true, false, false, true);
      QVERIFY(QTest::qWaitFor(
          [&] { return f.view->model().picker().state() == kit::PickerState::Ready; }, 20000));
      QTest::qWait(start * 30);
      f.stack->setCurrentWidget(f.view);
      // The spiral's own program, not only the walls, and frames that follow each other.
      QVERIFY2(QTest::qWaitFor([&] { return f.view->preview()->subject() != nullptr; }, 10000),
               qPrintable(QString("start %1: the spiral's program did not load").arg(start)));
      QVERIFY2(QTest::qWaitFor([&] { return f.view->preview()->playing(); }, 5000),
               qPrintable(QString("start %1: the stage does not play").arg(start)));
      const QImage first = f.view->preview()->grab().toImage();
      QTest::qWait(1000);
      const QImage second = f.view->preview()->grab().toImage();
      QVERIFY2(first != second, qPrintable(QString("start %1: the stage stood still").arg(start)));
      // Another page stops it; coming back plays again.
      f.stack->setCurrentIndex(0);
      QVERIFY(!f.view->preview()->playing());
      f.stack->setCurrentWidget(f.view);
      QVERIFY(f.view->preview()->playing());
    }
  }

  void a_real_node_s_catalogue_shows_and_a_mode_chosen_on_the_page_reaches_it() {
    Fixture f(true);
    QVERIFY(QTest::qWaitFor(
        [&] {
          return f.view->model().picker().state() != kit::PickerState::Waiting &&
                 f.view->headline()->text() != " ";
        },
        20000));
    if (f.view->model().picker().state() == kit::PickerState::Empty) {
      // A console Node without Portal packages: the empty look.
      QCOMPARE(f.view->headline()->text(), QString("No Portals"));
      QCOMPARE(f.view->badge()->text(), QString("Unavailable"));
      QCOMPARE(f.view->badge()->style_key(), QString("BadgeError"));
      QCOMPARE(f.view->caption()->text(), QString("Hops draw the built-in spiral"));
      QVERIFY(f.view->search_box()->isHidden());
      QVERIFY(!f.view->mode_segments()->is_enabled_tree());
      return;
    }
    f.view->mode_segments()->buttons()[2]->click();
    QVERIFY(QTest::qWaitFor(
        [&] {
          const auto c = f.store->slices().portal_catalogue;
          return c && c->choice && c->choice->mode == kit::PortalChoiceMode::RandomAll;
        },
        10000));
    QVERIFY(QTest::qWaitFor([&] { return f.view->mode_segments()->selected() == 2; }, 5000));
    QCOMPARE(f.view->badge()->text(), QString("In the pool"));
  }
};

std::unique_ptr<QObject> make_portal_test() { return std::make_unique<PortalTest>(); }

}  // namespace quillmere::configurator

#include "portal_test.moc"
