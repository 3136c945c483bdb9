// The Portal page over the demo Node's catalogue and a real console Node: the name row, the
// stage, the mode segments and their requests, the star, the search box's keys and width, and the
// shared controls.

#include <QApplication>
#include <QKeyEvent>
#include <QTest>
#include <QVBoxLayout>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "console_node.hpp"
#include "portal_controls.hpp"
#include "portal_view.hpp"
#include "quillmere/configurator_kit/demo_node.hpp"
#include "quillmere/configurator_kit/store.hpp"

namespace quillmere::configurator {

using testing::ConsoleNode;

namespace {

struct Fixture {
  std::optional<ConsoleNode> node;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::optional<kit::DemoNode> demo;
  std::unique_ptr<kit::NodeStore> store;
  std::unique_ptr<QWidget> window;
  PortalView* view = nullptr;
  base::async::Task loop;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  explicit Fixture(bool console) {
    if (console) {
      node.emplace();
      if (!node->start()) qFatal("the console Node did not start");
      store = std::make_unique<kit::NodeStore>(io.get_executor(), node->socket().toStdString(),
                                               std::chrono::milliseconds(200));
    } else {
      demo.emplace(io.get_executor());
      store = std::make_unique<kit::NodeStore>(io.get_executor(), demo->connector(),
                                               std::chrono::milliseconds(200));
    }
    // The shell refreshes its pages on every change of the Node model, from the first one on.
    store->add_changed([this, alive = std::weak_ptr<bool>(alive_)] {
      QMetaObject::invokeMethod(qApp, [this, alive] {
        if (alive.lock() && view) view->update_from_store();
      });
    });
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    loop = base::async::spawn(io, "portal_test", [this] { return store->run_async(); });
    window = std::make_unique<QWidget>();
    window->resize(900, 640);
    auto* l = new QVBoxLayout(window.get());
    l->setContentsMargins(0, 0, 0, 0);
    view = new PortalView(*store, io.get_executor(), window.get());
    l->addWidget(view);
    window->show();
  }
  ~Fixture() {
    alive_.reset();
    window.reset();
    loop.abort();
    while (loop.valid() && !loop.finished())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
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
    // The demo Node hands out Direct3D programs only: the Windows build's device plays them on
    // the stage, elsewhere the stage keeps its still.
    QCOMPARE(f.view->stage()->height(), 140);
#ifdef _WIN32
    QVERIFY(QTest::qWaitFor([&] { return f.view->preview()->subject() != nullptr; }, 5000));
#else
    QTest::qWait(300);
    QVERIFY(f.view->preview()->subject() == nullptr);
#endif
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
    // Starring a card of the others moves it to the favourites.
    const std::string key = grid->others().front().key;
    grid->others().front().star->click();
    QVERIFY(QTest::qWaitFor(
        [&] {
          const auto& fav = grid->favourites();
          return std::any_of(fav.begin(), fav.end(), [&](const auto& c) { return c.key == key; });
        },
        10000));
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
    badge.set("x", BadgeTone::Neutral);
    QCOMPARE(badge.style_key(), QString("BadgeNeutral"));
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, PortalStyles::get("NoSuchStyle"));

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
    segments->on_chosen([&](int i) { chosen.push_back(i); });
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
