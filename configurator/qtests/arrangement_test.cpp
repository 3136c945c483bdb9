// The Layout canvas page: a drag with the mouse saves once, the crossing preview reaches a real
// console Node while a Screen is dragged and stops when the page is left, and the page's own
// rules (coalesced renders, cursor shapes, the error line, the forget dialog, tiles kept between
// renders) over the demo Node's eight Screens.

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QResizeEvent>
#include <QTest>
#include <QVBoxLayout>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "arrangement_view.hpp"
#include "node_model.hpp"
#include "quillmere/base/async/run_on.hpp"
#include "quillmere/configurator_kit/store.hpp"
#include "store_fixture.hpp"

namespace quillmere::configurator {
namespace {

namespace kit = configurator_kit;

// The editor's requests, counted by kind, then sent to the store on the pool; an injected
// failure answers the next one instead.
class CountingStore final : public kit::ArrangementStore {
 public:
  CountingStore(kit::NodeStore& store, asio::any_io_executor pool) : inner_(store), pool_(pool) {}
  std::optional<kit::ConfiguratorTopology> topology() const override { return inner_.topology(); }
  std::optional<kit::SharedList<kit::MemberStatus>> members() const override {
    return inner_.members();
  }
  asio::awaitable<std::optional<kit::IpcFailure>> arrange_screen_async(ipc::ScreenMove r) override {
    note("ArrangeScreen");
    return forward(inner_.arrange_screen_async(std::move(r)));
  }
  asio::awaitable<std::optional<kit::IpcFailure>> move_node_async(
      ipc::request::MoveNode r) override {
    note("MoveNode");
    return forward(inner_.move_node_async(std::move(r)));
  }
  asio::awaitable<std::optional<kit::IpcFailure>> resize_screen_async(
      ipc::ScreenResize r) override {
    note("ResizeScreen");
    return forward(inner_.resize_screen_async(std::move(r)));
  }
  asio::awaitable<std::optional<kit::IpcFailure>> forget_screen_async(std::string s) override {
    note("ForgetScreen");
    return forward(inner_.forget_screen_async(std::move(s)));
  }
  asio::awaitable<std::optional<kit::IpcFailure>> reset_screen_size_async(std::string s) override {
    note("ResetScreenSize");
    return forward(inner_.reset_screen_size_async(std::move(s)));
  }

  std::vector<std::string> sent() {
    std::lock_guard g(m_);
    return sent_;
  }
  std::optional<kit::IpcFailure> fail_next;

 private:
  void note(const char* kind) {
    std::lock_guard g(m_);
    sent_.push_back(kind);
  }
  asio::awaitable<std::optional<kit::IpcFailure>> forward(
      asio::awaitable<std::optional<kit::IpcFailure>> op) {
    if (auto f = std::exchange(fail_next, std::nullopt)) co_return f;
    auto running = base::async::run_on(pool_, std::move(op));
    co_return co_await std::move(running);
  }
  kit::NodeArrangementStore inner_;
  asio::any_io_executor pool_;
  std::mutex m_;
  std::vector<std::string> sent_;
};

// Every preview the page sends, with the Node's answer.
struct PreviewLog {
  struct Entry {
    bool preview = false;
    bool answered_ok = false;
  };
  std::mutex m;
  std::vector<Entry> entries;
  std::vector<Entry> copy() {
    std::lock_guard g(m);
    return entries;
  }
  static asio::awaitable<std::optional<kit::IpcFailure>> send(
      PreviewLog* log, kit::CrossingPreviewSender through,
      std::optional<kit::CrossingPreviewRequest> p) {
    const bool preview = p.has_value();
    auto sending = through(std::move(p));
    auto failure = co_await std::move(sending);
    std::lock_guard g(log->m);
    log->entries.push_back({preview, !failure.has_value()});
    co_return failure;
  }
};

// The page alone over a store on the demo Node or on a started console Node.
struct Fixture : testing::StoreFixture {
  std::unique_ptr<CountingStore> counting;
  PreviewLog previews;
  std::unique_ptr<NodeModel> model;
  std::unique_ptr<QWidget> window;
  ArrangementView* view = nullptr;

  explicit Fixture(bool console)
      : StoreFixture(console ? testing::NodeKind::StartedConsole : testing::NodeKind::Demo) {
    run_loop("arrangement_test");
    counting = std::make_unique<CountingStore>(*store, io.get_executor());
    ArrangementView::Options o;
    o.arrangement = counting.get();
    auto through = kit::CrossingPreviewPublisher::through(*store, io.get_executor());
    o.preview_sender = [this, through](std::optional<kit::CrossingPreviewRequest> p) {
      return PreviewLog::send(&previews, through, std::move(p));
    };
    window = std::make_unique<QWidget>();
    window->resize(1000, 640);
    auto* l = new QVBoxLayout(window.get());
    l->setContentsMargins(0, 0, 0, 0);
    view = new ArrangementView(*store, io.get_executor(), std::move(o), window.get());
    model = std::make_unique<NodeModel>(*store);
    view->follow(*model);
    l->addWidget(view);
    window->show();
  }
  ~Fixture() {
    window.reset();
    model.reset();
    stop_pool();
  }
  bool has_screens() {
    return QTest::qWaitFor(
        [&] {
          auto l = view->editor().layout();
          return l && !l->screens().empty() && view->screen_tiles().size() == l->screens().size();
        },
        20000);
  }
  QPointF centre_of(const std::string& id) { return view->screen_tiles().at(id)->rect.center(); }
  void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button = Qt::LeftButton) {
    const Qt::MouseButtons held =
        type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent e(type, at, view->canvas()->mapToGlobal(at),
                  type == QEvent::MouseMove ? Qt::NoButton : button, held, Qt::NoModifier);
    QApplication::sendEvent(view->canvas(), &e);
  }
  // A drag from `from` by (dx, dy) in small steps, a few ms apart.
  void drag(QPointF from, double dx, double dy, int steps = 30) {
    mouse(QEvent::MouseButtonPress, from);
    for (int i = 1; i <= steps; ++i) {
      mouse(QEvent::MouseMove, from + QPointF(dx * i / steps, dy * i / steps));
      QTest::qWait(8);
    }
  }
};

int count(const std::vector<std::string>& v, const std::string& what) {
  return static_cast<int>(std::count(v.begin(), v.end(), what));
}

}  // namespace

class ArrangementTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void a_drag_saves_one_move_node() {
    Fixture f(false);
    QVERIFY(f.has_screens());
    // The Mac has one Screen: dragging it moves its Node.
    const QPointF from = f.centre_of("3:mac:1");
    f.drag(from, 40, 90);
    QVERIFY(f.counting->sent().empty());  // nothing is sent while the pointer drags
    QVERIFY(f.view->screen_tiles().at("3:mac:1")->body == &CanvasPalette::of(59, 74, 102, 0.8));
    f.mouse(QEvent::MouseButtonRelease, from + QPointF(40, 90));
    QVERIFY(QTest::qWaitFor([&] { return !f.counting->sent().empty(); }, 5000));
    QTest::qWait(300);
    QCOMPARE(f.counting->sent(), std::vector<std::string>{"MoveNode"});
    QVERIFY(!f.view->error_box()->isVisible());
  }

  void the_console_node_sees_previews_while_dragging_and_none_after_leaving() {
    Fixture f(true);
    QVERIFY(f.has_screens());
    const std::string id = *f.view->editor().layout()->screens().front().screen.id;
    const QPointF from = f.centre_of(id);
    f.drag(from, 30, 20, 40);
    // The selected Screen's preview reaches the Node and the Node accepts it.
    QVERIFY(QTest::qWaitFor(
        [&] {
          auto e = f.previews.copy();
          return std::count_if(e.begin(), e.end(), [](auto& x) { return x.preview; }) >= 2;
        },
        5000));
    for (const auto& e : f.previews.copy()) QVERIFY(e.answered_ok);
    f.mouse(QEvent::MouseButtonRelease, from + QPointF(30, 20));
    QVERIFY(QTest::qWaitFor([&] { return count(f.counting->sent(), "MoveNode") == 1; }, 5000));

    // The page is left: one request for no preview, then nothing, not even renewals.
    f.view->hide();
    QVERIFY(QTest::qWaitFor([&] { return !f.previews.copy().back().preview; }, 5000));
    const auto after = f.previews.copy().size();
    QTest::qWait(1200);
    QCOMPARE(f.previews.copy().size(), after);
    // Back on the page the standing selection is previewed again; closing stops it.
    f.view->show();
    QVERIFY(QTest::qWaitFor([&] { return f.previews.copy().back().preview; }, 5000));
    f.view->set_closing();
    QVERIFY(QTest::qWaitFor([&] { return !f.previews.copy().back().preview; }, 5000));
    const auto closed = f.previews.copy().size();
    QTest::qWait(700);
    QCOMPARE(f.previews.copy().size(), closed);
  }

  void a_change_the_node_makes_redraws_the_page() {
    // Not through the page: another client moves the Mac, and its tile follows once the Node
    // publishes the new Topology.
    Fixture f(false);
    QVERIFY(f.has_screens());
    QTest::qWait(100);
    const QPointF before = f.centre_of("3:mac:1");
    std::string node;
    const auto layout = f.view->editor().layout();
    QVERIFY(layout);
    for (const auto& s : layout->screens())
      if (s.id() == "3:mac:1") node = *s.screen.node_id;
    QVERIFY(!node.empty());
    auto moved = asio::co_spawn(f.io, f.store->move_node_async(node, 200, 0), asio::use_future);
    QVERIFY(moved.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    QVERIFY(!moved.get());
    QVERIFY(QTest::qWaitFor([&] { return f.centre_of("3:mac:1").x() > before.x() + 1; }, 5000));
    QVERIFY(f.counting->sent().empty());
  }

  void renders_coalesce_and_tiles_are_kept() {
    Fixture f(false);
    QVERIFY(f.has_screens());
    QTest::qWait(100);
    const auto before = f.view->renders();
    const ScreenTile* tile = f.view->screen_tiles().at("3:win:1").get();
    std::thread other([&] {
      for (int i = 0; i < 20; ++i) f.view->queue_render();
    });
    other.join();
    for (int i = 0; i < 5; ++i) f.view->queue_render();
    QCoreApplication::processEvents();
    QCOMPARE(f.view->renders(), before + 1);
    QCOMPARE(f.view->screen_tiles().at("3:win:1").get(), tile);  // updated in place
    // Frames and tiles: an offline Device's frame is titled with its badge and drawn dim; a
    // Device with one Screen has no frame and names itself on the tile; only the primary
    // display's tile carries the marker.
    const auto& frames = f.view->frame_tiles();
    QVERIFY(!frames.contains("mac"));
    QCOMPARE(frames.at("office")->title, QString("Office Mac \u00b7 Offline"));
    QVERIFY(frames.at("office")->border == &CanvasPalette::of(255, 255, 255, 0.12));
    QCOMPARE(frames.at("win")->title, QString("Windows PC"));
    const auto& tiles = f.view->screen_tiles();
    QCOMPARE(tiles.at("3:mac:1")->device_line, std::optional<QString>("MacBook Pro"));
    QVERIFY(!tiles.at("3:win:2")->device_line);
    QCOMPARE(tiles.at("3:win:3")->badge, std::optional<QString>("Disconnected"));
    QVERIFY(tiles.at("6:office:1")->body == &CanvasPalette::of(59, 74, 102, 0.4));
    QVERIFY(tiles.at("3:win:1")->primary_marker);
    QVERIFY(tiles.at("3:win:1")->marker_height <= 5);
    QVERIFY(!tiles.at("3:win:2")->primary_marker);
    QCOMPARE(tiles.at("3:mac:1")->accessible_name, QString("MacBook Pro, Built-in Retina Display"));
    // An unchanged render repaints nothing, and the dot grid is not rebuilt.
    const auto dots = f.view->dot_builds();
    f.view->render();
    QVERIFY(f.view->last_dirty().isEmpty());
    QCOMPARE(f.view->dot_builds(), dots);
    // Selecting a Device repaints around its frame, not the whole canvas.
    f.view->canvas_state().selection = kit::ArrangementSelection{{}, "win"};
    f.view->render();
    const FrameTile* frame = f.view->frame_tiles().at("win").get();
    QVERIFY(frame->border == &CanvasPalette::accent());
    QCOMPARE(frame->thickness, 2.0);
    QVERIFY(!f.view->last_dirty().isEmpty());
    QVERIFY(f.view->last_dirty().boundingRect().width() < f.view->canvas()->width());
    QVERIFY(f.view->last_dirty().contains(frame->rect.center().toPoint()));
    f.view->canvas_state().selection = kit::ArrangementSelection{"3:win:1", {}};
    f.view->render();
    QVERIFY(f.view->frame_tiles().at("win")->border != &CanvasPalette::accent());
    QVERIFY(f.view->screen_tiles().at("3:win:1")->border == &CanvasPalette::accent());
    QCOMPARE(f.view->screen_tiles().at("3:win:1")->thickness, 2.0);
    QCOMPARE(f.view->title_line()->text(), QString("Laptop Display"));
    // The selected Screen's crossings are green; its edges without one get a red line.
    bool green = false, red = false;
    for (const auto& z : f.view->zones()) {
      green = green || z.brush.color() == CanvasPalette::of(48, 209, 88, 0.9).color();
      red = red || (z.width == 3 && z.brush.color() == QColor(255, 69, 58));
    }
    QVERIFY(green);
    QVERIFY(red);
    // Zoom: 100% after a fit, 125% after one zoom-in.
    f.view->reset_button()->click();
    QCOMPARE(f.view->zoom_label()->text(), QString("100%"));
    f.view->zoom_in_button()->click();
    QCOMPARE(f.view->zoom_label()->text(), QString("125%"));
    QVERIFY(f.view->dot_builds() > dots);

    // Forgetting the disconnected Screen drops its tile on the next render.
    f.view->canvas_state().selection = kit::ArrangementSelection{"3:win:3", {}};
    f.view->render();
    QVERIFY(f.view->forget_button()->isVisible());
    QVERIFY(!f.view->reset_size_button()->isVisible());
    // Cancel sends nothing.
    f.view->forget_button()->click();
    auto first = f.window->findChildren<QDialog*>();
    QCOMPARE(first.size(), 1);
    first[0]->reject();
    QVERIFY(QTest::qWaitFor([&] { return f.window->findChildren<QDialog*>().isEmpty(); }, 2000));
    QVERIFY(!f.view->forget_open());
    QCOMPARE(count(f.counting->sent(), "ForgetScreen"), 0);
    f.view->forget_button()->click();
    f.view->forget_button()->click();  // a second click while the dialog is open does nothing
    QVERIFY(f.view->forget_open());
    auto dialogs = f.window->findChildren<QDialog*>();
    QCOMPARE(dialogs.size(), 1);
    QCOMPARE(dialogs[0]->windowTitle(), QString("Forget Travel Display \u00b7 Windows PC?"));
    dialogs[0]->accept();
    QVERIFY(QTest::qWaitFor([&] { return !f.view->screen_tiles().contains("3:win:3"); }, 5000));
    // The request's answer may reach the page after the new layout does.
    QVERIFY(QTest::qWaitFor([&] { return !f.view->forget_open(); }, 5000));
    QCOMPARE(count(f.counting->sent(), "ForgetScreen"), 1);
  }

  void palette_brushes_are_cached_by_colour_and_alpha() {
    QCOMPARE(&CanvasPalette::of(1, 2, 3, 1.2), &CanvasPalette::of(1, 2, 3, 1));
    QCOMPARE(&CanvasPalette::of(1, 2, 3, -1), &CanvasPalette::of(1, 2, 3, 0));
    QCOMPARE(CanvasPalette::of(1, 2, 3, 0.5).color().alpha(), 128);  // 127.5 to even
    QCOMPARE(CanvasPalette::of(1, 2, 3, std::numeric_limits<double>::quiet_NaN()).color().alpha(),
             0);
    QVERIFY(&CanvasPalette::of(1, 2, 3, 0.5) != &CanvasPalette::of(1, 2, 4, 0.5));
    QCOMPARE(CanvasPalette::backdrop().color(), QColor(27, 27, 29));
    QCOMPARE(CanvasPalette::dots().color(), QColor(72, 72, 76));
  }

  void cursor_shapes_and_the_error_line() {
    Fixture f(false);
    QVERIFY(f.has_screens());
    f.view->canvas_state().selection = kit::ArrangementSelection{"3:win:2", {}};
    f.view->render();
    const QRectF r = f.view->screen_tiles().at("3:win:2")->rect;
    struct Case {
      QPointF at;
      Qt::CursorShape shape;
    } cases[] = {{r.topLeft() + QPointF(2, 2), Qt::SizeFDiagCursor},
                 {r.bottomRight() - QPointF(2, 2), Qt::SizeFDiagCursor},
                 {r.topRight() + QPointF(-2, 2), Qt::SizeBDiagCursor},
                 {r.bottomLeft() + QPointF(2, -2), Qt::SizeBDiagCursor},
                 {r.center(), Qt::ArrowCursor}};
    for (const auto& c : cases) {
      f.mouse(QEvent::MouseMove, c.at);
      QCOMPARE(f.view->cursor_shape(), c.shape);
    }
    // A resize keeps its cursor when the pointer leaves the canvas; the label shows the diagonal.
    f.mouse(QEvent::MouseButtonPress, r.bottomRight() - QPointF(2, 2));
    f.mouse(QEvent::MouseMove, r.bottomRight() + QPointF(30, 20));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(f.view->canvas(), &leave);
    QCOMPARE(f.view->cursor_shape(), Qt::SizeFDiagCursor);
    f.view->render();
    QVERIFY(f.view->diagonal_label().has_value());
    QVERIFY(f.view->diagonal_label()->text.endsWith(QChar(0x2033)));
    // Escape cancels the resize: nothing is sent and the label goes.
    QTest::keyClick(f.view, Qt::Key_Escape);
    f.mouse(QEvent::MouseButtonRelease, r.bottomRight() + QPointF(30, 20));
    f.view->render();
    QVERIFY(!f.view->diagonal_label().has_value());
    QVERIFY(f.counting->sent().empty());

    // A failed save shows the error line, which its timer hides; an equal failure shows again.
    f.view->error_timer().setInterval(150);
    for (int round = 0; round < 2; ++round) {
      f.counting->fail_next = kit::IpcFailure{"not_connected", "gone"};
      const QPointF from = f.centre_of("3:mac:1");
      f.drag(from, 20, 60, 10);
      f.mouse(QEvent::MouseButtonRelease, from + QPointF(20, 60));
      QVERIFY(QTest::qWaitFor([&] { return f.view->error_box()->isVisible(); }, 3000));
      QCOMPARE(f.view->error_text()->text(),
               QString("Couldn't save the arrangement. Not connected to the Quillmere service."));
      QVERIFY(QTest::qWaitFor([&] { return !f.view->error_box()->isVisible(); }, 3000));
      f.view->render();
      QVERIFY(!f.view->error_box()->isVisible());  // the same failure does not show again
    }
    // Escape without a drag is left to others; a canvas of no height changes nothing.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(f.view, &escape);
    QVERIFY(!escape.isAccepted());
    const double width = f.view->canvas_state().width;
    QResizeEvent empty(QSize(400, 0), f.view->canvas()->size());
    QApplication::sendEvent(f.view->canvas(), &empty);
    QCOMPARE(f.view->canvas_state().width, width);
    // A right-button press is left to others.
    QMouseEvent right(QEvent::MouseButtonPress, r.center(),
                      f.view->canvas()->mapToGlobal(r.center()), Qt::RightButton, Qt::RightButton,
                      Qt::NoModifier);
    right.setAccepted(false);
    QApplication::sendEvent(f.view->canvas(), &right);
    QVERIFY(!right.isAccepted());
  }
};

std::unique_ptr<QObject> make_arrangement_test() { return std::make_unique<ArrangementTest>(); }

}  // namespace quillmere::configurator

#include "arrangement_test.moc"
