// The main window's widgets against a real console Node: connecting, the shell, the banner after
// the Node stops, the lock through the protected-action runner, the navigation, the coalesced
// refresh and the title bar's geometry.

#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "node_model.hpp"
#include "page_actions.hpp"
#include "portal_view.hpp"
#include "quillmere/configurator_kit/onboarding.hpp"
#include "quillmere/configurator_kit/onboarding_registrar.hpp"
#include "store_fixture.hpp"
#include "update_indicator.hpp"
#include "wordmark_widget.hpp"

namespace quillmere::configurator {
namespace {

namespace kit = configurator_kit;

// A window over a store on the Node's socket (or, in demo mode, on an in-process demo Node).
struct Fixture : testing::StoreFixture {
  std::unique_ptr<MainWindow> window;

  struct Demo {};
  explicit Fixture(Demo, bool update_flyout = false) : StoreFixture(testing::NodeKind::Demo) {
    auto o = window_options();
    o.demo_update_flyout = update_flyout;
    start(std::move(o));
  }
  explicit Fixture(std::function<bool()> onboarding = {}, QWidget* onboarding_view = nullptr)
      : StoreFixture(testing::NodeKind::Console) {
    auto o = window_options();
    o.onboarding_presented = std::move(onboarding);
    o.onboarding_view = onboarding_view;
    start(std::move(o));
  }
  ~Fixture() {
    window.reset();
    stop_pool();
  }
  void start(WindowOptions o) {
    window = std::make_unique<MainWindow>(std::move(o));
    window->show();
  }
  bool connected() {
    return QTest::qWaitFor(
        [&] {
          return window->shell()->isVisible() && store->overview().chip != kit::StatusChip::Pending;
        },
        20000);
  }
};

uint glyph_of(QWidget* w) { return w->property("glyph").toUInt(); }

// This PC's registration on a machine without the service, the program outside any program
// folder: what a console Node's user has.
struct NoService final : kit::OnboardingRegistrar {
  kit::ServiceState query_service() override { return kit::ServiceState::NotInstalled; }
  kit::InstallLocation check_location() override { return kit::InstallLocation::WrongFolder; }
  asio::awaitable<kit::RegistrarResult<kit::InstallError>> install_async(kit::InstallStageCallback,
                                                                         std::stop_token) override {
    co_return kit::InstallError{kit::InstallErrorCode::WrongLocation, std::nullopt};
  }
  asio::awaitable<kit::RegistrarResult<kit::ServiceControlError>> start_service_async(
      kit::InstallStageCallback, std::stop_token) override {
    co_return kit::ServiceControlError{kit::ServiceControlCode::NotRegistered, std::nullopt};
  }
};

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void connecting_then_shell_and_banner_after_stop() {
    Fixture f;
    // The Node is not running yet and the store retries: only the progress bar shows, from the
    // store's first change on.
    QSignalSpy changed(f.window->node_model(), &NodeModel::changed);
    QVERIFY(changed.wait(5000));
    QCOMPARE(f.store->state(), kit::ConnectionState::Connecting);
    QVERIFY(f.window->progress()->isVisible());
    QVERIFY(!f.window->shell()->isVisible());
    QVERIFY(f.node.start());
    QVERIFY(f.connected());
    QVERIFY(!f.window->progress()->isVisible());
    QVERIFY(!f.window->shell()->banner()->isVisible());
    // Pane open: the card offers the lock, the title bar does not; no chip.
    QVERIFY(!f.window->lock_button()->isVisible());
    QVERIFY(!f.window->status_chip()->isVisible());
    QVERIFY(f.window->pane_toggle()->isVisible());
    QCOMPARE(f.window->pane_toggle()->accessibleName(), QString("Hide sidebar"));
    // The Node stops: the banner opens with its texts.
    f.node.stop();
    QVERIFY(QTest::qWaitFor([&] { return f.window->shell()->banner()->isVisible(); }, 10000));
    const auto labels = f.window->shell()->banner()->findChildren<QLabel*>();
    QCOMPARE(labels.at(0)->text(), QString("Can't reach the Quillmere service"));
    QCOMPARE(labels.at(1)->text(),
             QString("The Configurator is reconnecting. What you see may be out of date."));
    // Back again: the banner closes.
    QVERIFY(f.node.start());
    QVERIFY(QTest::qWaitFor([&] { return !f.window->shell()->banner()->isVisible(); }, 20000));
  }

  void a_console_node_that_stops_shows_the_banner_not_the_onboarding() {
    std::unique_ptr<kit::NodeStoreOnboarding> model;
    std::unique_ptr<kit::ConsoleNodeRegistrar> registrar;
    std::unique_ptr<kit::OnboardingController> controller;
    auto* view = new QLabel("onboarding");
    Fixture f([&] { return controller && controller->presented(); }, view);
    model = std::make_unique<kit::NodeStoreOnboarding>(*f.store);
    registrar = std::make_unique<kit::ConsoleNodeRegistrar>(
        std::make_unique<NoService>(), [&f] { return f.store->has_been_connected(); });
    controller = std::make_unique<kit::OnboardingController>(*model, *registrar,
                                                             std::chrono::milliseconds(100));
    controller->add_changed([&f] { f.window->queue_update(); });
    auto polling = base::async::spawn(f.io, "window_test", [&] { return controller->run_async(); });
    QVERIFY(f.node.start());
    // The crash-data question comes first; its answer leaves the onboarding.
    QVERIFY(QTest::qWaitFor([&] { return view->isVisible(); }, 20000));
    QVERIFY(!controller->checklist().move_to_program_files);
    controller->set_crash_data_choice(false);
    QVERIFY(asio::co_spawn(f.io, controller->continue_async(), asio::use_future).get());
    QVERIFY(QTest::qWaitFor([&] { return f.window->shell()->isVisible(); }, 5000));
    // The Node stops: within 2 s the banner, over the shell, and no installation steps.
    QElapsedTimer since;
    f.node.stop();
    since.start();
    QVERIFY(QTest::qWaitFor([&] { return f.window->shell()->banner()->isVisible(); }, 2000));
    QVERIFY2(since.elapsed() < 2000, qPrintable(QString::number(since.elapsed())));
    QTest::qWait(300);  // three polls of the onboarding
    QVERIFY(f.window->shell()->isVisible());
    QVERIFY(!view->isVisible());
    // It answers again: the banner goes, the shell stays.
    QVERIFY(f.node.start());
    QVERIFY(QTest::qWaitFor([&] { return !f.window->shell()->banner()->isVisible(); }, 20000));
    QVERIFY(f.window->shell()->isVisible());
    QVERIFY(!view->isVisible());
    polling.abort();
    QVERIFY(QTest::qWaitFor([&] { return polling.finished(); }, 5000));
  }

  void onboarding_in_place_of_the_shell() {
    std::atomic<bool> presented{true};
    auto* view = new QLabel("onboarding");
    Fixture f([&] { return presented.load(); }, view);
    QSignalSpy changed(f.window->node_model(), &NodeModel::changed);
    QVERIFY(changed.wait(5000));
    QVERIFY(!view->isVisible());  // connecting: the progress bar alone
    QVERIFY(f.window->progress()->isVisible());
    QVERIFY(f.node.start());
    QVERIFY(QTest::qWaitFor([&] { return view->isVisible(); }, 20000));
    QVERIFY(!f.window->shell()->isVisible());
    QVERIFY(!f.window->pane_toggle()->isVisible());
    presented = false;
    f.window->queue_update();
    QVERIFY(QTest::qWaitFor([&] { return f.window->shell()->isVisible(); }, 5000));
    QVERIFY(!view->isVisible());
  }

  void lock_and_unlock_through_the_runner() {
    Fixture f;
    QVERIFY(f.node.start());
    QVERIFY(f.connected());
    // Pane closed: the title bar's lock button shows, locked.
    f.window->pane_toggle()->click();
    QVERIFY(QTest::qWaitFor([&] { return f.window->lock_button()->isVisible(); }, 2000));
    QCOMPARE(f.window->pane_toggle()->accessibleName(), QString("Show sidebar"));
    QVERIFY(f.window->status_chip()->isVisible());
    QCOMPARE(glyph_of(f.window->lock_button()), uint(0xE72E));
    QCOMPARE(f.window->lock_button()->accessibleName(), QString("Unlock protected actions"));
    QVERIFY(QTest::qWaitFor([&] { return f.window->lock_button()->isEnabled(); }, 5000));
    // Unlock: the button is disabled while the change runs, then shows the open lock.
    f.window->lock_button()->click();
    QVERIFY(!f.window->lock_button()->isEnabled());
    QVERIFY(QTest::qWaitFor([&] { return f.store->is_elevated(); }, 10000));
    QVERIFY(QTest::qWaitFor([&] { return glyph_of(f.window->lock_button()) == 0xE785; }, 5000));
    QCOMPARE(f.window->lock_button()->accessibleName(), QString("Lock protected actions"));
    QVERIFY(QTest::qWaitFor([&] { return f.window->lock_button()->isEnabled(); }, 5000));
    // Lock again.
    f.window->lock_button()->click();
    QVERIFY(QTest::qWaitFor([&] { return !f.store->is_elevated(); }, 10000));
    QVERIFY(QTest::qWaitFor([&] { return glyph_of(f.window->lock_button()) == 0xE72E; }, 5000));
    QVERIFY(QTest::qWaitFor([&] { return f.window->lock_button()->isEnabled(); }, 5000));

    // A protected change while locked: the runner unlocks first, then runs it once.
    std::atomic<int> ran{0};
    std::optional<std::optional<kit::IpcFailure>> result;
    f.window->session_lock()->run_protected(
        [] { return true; }, "SetLanDiscovery",
        [&]() -> asio::awaitable<std::optional<kit::IpcFailure>> {
          ++ran;
          auto setting = f.store->set_lan_discovery_async(false);
          co_return co_await std::move(setting);
        },
        std::nullopt, [&](std::optional<kit::IpcFailure> r) { result = r; });
    QVERIFY(QTest::qWaitFor([&] { return result.has_value(); }, 15000));
    QCOMPARE(ran.load(), 1);
    QVERIFY(!result->has_value());
    QVERIFY(f.store->is_elevated());
    // A change no longer wanted after the unlock runs nothing and shows nothing.
    result.reset();
    f.window->session_lock()->run_protected(
        [] { return false; }, "SetLanDiscovery",
        [&]() -> asio::awaitable<std::optional<kit::IpcFailure>> {
          ++ran;
          co_return std::nullopt;
        },
        std::nullopt, [&](std::optional<kit::IpcFailure> r) { result = r; });
    QVERIFY(QTest::qWaitFor([&] { return result.has_value(); }, 5000));
    QCOMPARE(ran.load(), 1);
    // A failure of a protected change is shown at the lock button.
    result.reset();
    f.window->session_lock()->run_protected(
        [] { return true; }, "ForgetScreen",
        [&]() -> asio::awaitable<std::optional<kit::IpcFailure>> {
          auto forgetting = f.store->forget_screen_async("no-screen");
          co_return co_await std::move(forgetting);
        },
        std::nullopt, [&](std::optional<kit::IpcFailure> r) { result = r; });
    QVERIFY(QTest::qWaitFor([&] { return result.has_value(); }, 5000));
    QVERIFY(result->has_value());
    QVERIFY(f.window->last_message() != nullptr);
    QVERIFY(f.window->last_message()->isVisible());
    f.window->last_message()->close();
  }

  void demo_node_shell_badge_and_unlock() {
    Fixture f{Fixture::Demo{}};
    QVERIFY(f.connected());
    QVERIFY(!f.window->progress()->isVisible());
    QVERIFY(f.window->demo_badge()->isVisible());
    QCOMPARE(f.window->demo_badge()->text(), QString("Demo"));
    QVERIFY(f.window->windowTitle().endsWith(QString(" · Demo")));
    // A protected change while locked: the adapter unlocks through the demo's own handshake
    // first, then runs it once and hands back its answer.
    std::atomic<int> ran{0};
    std::optional<std::optional<kit::IpcFailure>> result;
    f.window->session_lock()->run_protected(
        [] { return true; }, "SetLanDiscovery",
        [&]() -> asio::awaitable<std::optional<kit::IpcFailure>> {
          ++ran;
          co_return kit::IpcFailure{"demo_failure", "x"};
        },
        std::nullopt, [&](std::optional<kit::IpcFailure> r) { result = r; });
    QVERIFY(QTest::qWaitFor([&] { return result.has_value(); }, 10000));
    QCOMPARE(ran.load(), 1);
    QVERIFY(result->has_value());
    QCOMPARE((*result)->code, kit::Text("demo_failure"));
    QVERIFY(f.store->is_elevated());
    QCOMPARE(f.demo->pending_grants(), std::size_t(0));
    if (f.window->last_message()) f.window->last_message()->close();
    // The lock button locks and unlocks again through the store.
    f.window->pane_toggle()->click();
    QVERIFY(QTest::qWaitFor([&] { return f.window->lock_button()->isVisible(); }, 2000));
    QVERIFY(QTest::qWaitFor([&] { return glyph_of(f.window->lock_button()) == 0xE785; }, 5000));
    QVERIFY(QTest::qWaitFor([&] { return f.window->lock_button()->isEnabled(); }, 5000));
    f.window->lock_button()->click();
    QVERIFY(QTest::qWaitFor([&] { return !f.store->is_elevated(); }, 5000));
    QVERIFY(QTest::qWaitFor([&] { return glyph_of(f.window->lock_button()) == 0xE72E; }, 5000));
    QVERIFY(QTest::qWaitFor([&] { return f.window->lock_button()->isEnabled(); }, 5000));
    f.window->lock_button()->click();
    QVERIFY(QTest::qWaitFor([&] { return f.store->is_elevated(); }, 5000));
    QVERIFY(QTest::qWaitFor([&] { return glyph_of(f.window->lock_button()) == 0xE785; }, 5000));
  }

  void update_indicator_from_the_offer() {
    // The demo Node offers a newer version: the button shows with its help text, its flyout has
    // the version, the notes and a Download button for the https link.
    Fixture f{Fixture::Demo{}};
    QVERIFY(f.connected());
    UpdateIndicator* indicator = f.window->update_indicator();
    QVERIFY(QTest::qWaitFor([&] { return indicator->isVisible(); }, 5000));
    QCOMPARE(indicator->toolTip(), QString("Version 0.2.0 is available"));
    QCOMPARE(indicator->accessibleName(), indicator->toolTip());
    QCOMPARE(indicator->size(), QSize(36, 32));
    QVERIFY(!indicator->flyout()->isVisible());
    // It takes clicks inside the title bar: one of the passthrough rectangles is its own.
    const QRect own(indicator->mapTo(f.window.get(), QPoint(0, 0)), indicator->size());
    const qreal scale = f.window->devicePixelRatioF();
    QVERIFY(std::any_of(f.window->passthrough().begin(), f.window->passthrough().end(),
                        [&](const QRect& r) { return r.x() == qRound(own.x() * scale); }));
    QUrl launched;
    indicator->launch = [&](const QUrl& url) { launched = url; };
    indicator->click();
    QFrame* flyout = indicator->flyout();
    QVERIFY(QTest::qWaitFor([&] { return flyout->isVisible(); }, 2000));
    auto* download = flyout->findChild<QPushButton*>("updateDownload");
    QVERIFY(download != nullptr);
    QCOMPARE(download->text(), QString("Download"));
    auto* notes = flyout->findChild<QLabel*>("updateNotesText");
    QVERIFY(notes && notes->text().startsWith("Faster Hops"));
    QVERIFY(flyout->findChild<QWidget*>("updateNotes")->height() <= 160);
    download->click();
    QCOMPARE(launched.host(), QString("downloads.quillmere.example"));
    QVERIFY(flyout->isVisible());  // the flyout stays open
    // Refreshes with the same offer keep the open flyout as it is.
    for (int i = 0; i < 3; ++i) f.window->apply();
    QCOMPARE(indicator->flyout(), flyout);
    QVERIFY(flyout->isVisible());
    // A link that is not safe: the same version and notes, no Download button.
    auto unsafe = *indicator->shown();
    unsafe.download_uri.reset();
    indicator->set(unsafe);
    QVERIFY(indicator->flyout() != flyout);
    QVERIFY(indicator->flyout()->findChild<QPushButton*>("updateDownload") == nullptr);
    // No offer: hidden with its flyout.
    indicator->set(std::nullopt);
    QVERIFY(!indicator->isVisible());
    QVERIFY(!indicator->flyout()->isVisible());
  }

  void update_flyout_opens_once_in_demo_mode() {
    Fixture f{Fixture::Demo{}, true};
    QVERIFY(f.connected());
    UpdateIndicator* indicator = f.window->update_indicator();
    QVERIFY(QTest::qWaitFor([&] { return indicator->flyout() && indicator->flyout()->isVisible(); },
                            5000));
    indicator->flyout()->hide();
    for (int i = 0; i < 3; ++i) f.window->apply();
    QCoreApplication::processEvents();  // the turn a reopening would have been posted to
    QVERIFY(!indicator->flyout()->isVisible());
  }

  void navigation_badge_and_coalescing() {
    Fixture f;
    QVERIFY(f.node.start());
    QVERIFY(f.connected());
    ShellView* shell = f.window->shell();
    QListWidget* list = shell->list();
    // A click on the list selects through it once.
    const auto before = shell->model().selections();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(2)).center());
    QCOMPARE(shell->page(), kit::MainTab::Portal);
    QCOMPARE(shell->pages()->currentIndex(), 2);
    QCOMPARE(shell->model().selections(), before + 1);
    // select() moves the list without selecting a second time.
    shell->select(kit::MainTab::Arrangement);
    QCOMPARE(list->currentRow(), 1);
    QCOMPARE(shell->pages()->currentIndex(), 1);
    QCOMPARE(shell->model().selections(), before + 2);

    // The badge: 150 shows 99, 0 hides it and the name falls back.
    shell->set_pending(150);
    QVERIFY(shell->badge()->isVisible());
    QCOMPARE(shell->badge()->text(), QString("99"));
    QCOMPARE(list->item(0)->data(Qt::AccessibleTextRole).toString(),
             QString("Group, join requests: 150"));
    shell->set_pending(0);
    QVERIFY(!shell->badge()->isVisible());
    QCOMPARE(list->item(0)->data(Qt::AccessibleTextRole).toString(), QString("Group"));

    // A burst of a thousand changes from another thread gives one or two refreshes.
    QTest::qWait(300);
    const auto applies = f.window->applies();
    QSignalSpy changed(f.window->node_model(), &NodeModel::changed);
    std::thread burst([&] {
      for (int i = 0; i < 1000; ++i) f.window->queue_update();
    });
    burst.join();
    QVERIFY(changed.wait(2000));
    QCoreApplication::processEvents();
    QVERIFY(f.window->applies() - applies >= 1);
    QVERIFY(f.window->applies() - applies <= 3);
  }

  // The model hands the store's changes, raised on other threads, to the UI thread as one
  // `changed` per turn; a change made while `changed` is handled gives one more; and models made
  // and destroyed while the store raises changes on another thread take none once gone.
  void node_model_one_change_per_turn() {
    testing::StoreFixture f(testing::NodeKind::Console);  // no Node and no loop: a quiet store
    {
      NodeModel model(*f.store);
      QSignalSpy changed(&model, &NodeModel::changed);
      std::thread burst([&] {
        for (int i = 0; i < 1000; ++i) model.queue();
      });
      burst.join();
      QVERIFY(changed.wait(2000));
      QCoreApplication::processEvents();
      QCOMPARE(changed.count(), 1);

      int handled = 0;
      QObject::connect(&model, &NodeModel::changed, &model, [&] {
        if (++handled == 1) model.queue();
      });
      model.queue();
      QTRY_COMPARE(handled, 2);
      QCoreApplication::processEvents();
      QCOMPARE(handled, 2);
    }

    std::atomic<bool> raising = true;
    std::thread store_thread([&] {
      while (raising) {
        f.store->set_connection(nullptr, kit::ConnectionState::Connecting,
                                kit::ConnectionFailure{});
      }
    });
    for (int i = 0; i < 20; ++i) {
      auto model = std::make_unique<NodeModel>(*f.store);
      QSignalSpy changed(model.get(), &NodeModel::changed);
      QVERIFY(changed.wait(2000));
      model.reset();  // with the store's next change perhaps posted to it
      QCoreApplication::processEvents();
    }
    raising = false;
    store_thread.join();
  }

  // What another thread posts while the UI thread runs its events arrives in the order posted,
  // on the UI thread, with what it carries handed over whole; a function whose guard is gone by
  // then does not run.
  void functions_posted_from_another_thread_run_in_order_on_the_ui_thread() {
    std::vector<int> seen;
    std::vector<std::string> carried;
    bool off_thread = false;
    auto gone = std::make_unique<QObject>();
    QPointer<QObject> guard(gone.get());
    gone.reset();
    const auto ui = std::this_thread::get_id();
    std::thread poster([&] {
      for (int i = 0; i < 300; ++i) {
        run_on_ui([&, i, text = std::to_string(i)] {
          off_thread = off_thread || std::this_thread::get_id() != ui;
          seen.push_back(i);
          carried.push_back(text);
        });
        if (i == 150) post_ui(guard, [&] { seen.push_back(-1); });
        if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), std::size_t{300}, 10000);
    poster.join();
    QTest::qWait(20);
    QCOMPARE(seen.size(), std::size_t{300});
    QVERIFY(!off_thread);
    for (int i = 0; i < 300; ++i) {
      QCOMPARE(seen[i], i);
      QCOMPARE(carried[i], std::to_string(i));
    }
  }

  void lock_mark_set_action_and_confirmation() {
    QWidget row;
    auto* badge = new LockMark(&row);
    badge->set_reserve_space(true);
    row.show();
    // Hidden with its space kept: 14 wide, inert, out of focus and without a name.
    QVERIFY(badge->isVisible());
    QCOMPARE(badge->width(), 14);
    QVERIFY(!badge->isEnabled());
    QCOMPARE(badge->focusPolicy(), Qt::NoFocus);
    QVERIFY(badge->accessibleName().isEmpty());
    badge->show_state({true, true});
    QCOMPARE(badge->property("glyph").toUInt(), uint(0xE72E));
    QCOMPARE(badge->accessibleName(), QString("Unlock protected actions"));
    QVERIFY(badge->isEnabled());
    badge->show_state({true, false});
    QCOMPARE(badge->property("glyph").toUInt(), uint(0xE785));
    QCOMPARE(badge->accessibleName(), QString("Lock protected actions"));
    // No text hides the button and its badge.
    auto* button = new QPushButton(&row);
    SessionLock::set_action(button, badge, QString("Remove"), {true, true});
    QVERIFY(button->isVisible());
    QCOMPARE(button->text(), QString("Remove"));
    badge->set_reserve_space(false);
    SessionLock::set_action(button, badge, std::nullopt, {true, true});
    QVERIFY(!button->isVisible());
    QVERIFY(!badge->isVisible());

    // Without a parent the confirmation answers false at once.
    std::optional<bool> answer;
    Dialogs::confirm_async(nullptr, "t", "m", "Remove", [&](bool yes) { answer = yes; });
    QCOMPARE(answer, std::optional<bool>(false));
    // Enter chooses Cancel, the default; the primary button answers true.
    for (const bool primary : {false, true}) {
      answer.reset();
      Dialogs::confirm_async(&row, "Remove this PC?", "It leaves its Group.", "Remove",
                             [&](bool yes) { answer = yes; });
      QDialog* dialog = row.findChild<QDialog*>();
      QVERIFY(dialog && dialog->isVisible());
      if (primary) {
        for (auto* b : dialog->findChildren<QPushButton*>())
          if (b->text() == "Remove") b->click();
      } else {
        QPushButton* def = nullptr;
        for (auto* b : dialog->findChildren<QPushButton*>())
          if (b->isDefault()) def = b;
        QVERIFY(def);
        QCOMPARE(def->text(), QString("Cancel"));
        QTest::keyClick(dialog, Qt::Key_Return);
      }
      QVERIFY(QTest::qWaitFor([&] { return answer.has_value(); }, 2000));
      QCOMPARE(*answer, primary);
      QVERIFY(QTest::qWaitFor([&] { return row.findChild<QDialog*>() == nullptr; }, 2000));
    }
  }

  void the_shell_keeps_its_place_while_the_portal_page_shows_an_error() {
    Fixture f;
    // The built-in spiral as the user's package, so that it has palettes to edit.
    const QString portals = f.node.data_dir() + "/portals";
    QDir().mkpath(portals);
    QVERIFY(QFile::copy(QString(QUILLMERE_BUILTIN_PORTALS) + "/spiral.portal",
                        portals + "/spiral.portal"));
    QVERIFY(f.node.start());
    auto* portal = new PortalView(*f.store, f.io.get_executor());
    f.window->shell()->set_page(kit::MainTab::Portal, portal);
    QObject::connect(f.window->node_model(), &NodeModel::changed, portal,
                     &PortalView::update_from_store);
    f.window->resize(1100, 700);
    QVERIFY(f.connected());
    f.window->shell()->select(kit::MainTab::Portal);
    QVERIFY(QTest::qWaitFor([&] { return portal->customise_button()->isEnabled(); }, 20000));
    const auto place = [&] {
      QApplication::processEvents();
      std::vector<QRect> rects;
      const std::vector<QWidget*> parts = {
          f.window->shell(), f.window->shell()->list(), portal,
          portal->stage(),   portal->mode_segments(),   portal->footer()};
      for (QWidget* w : parts)
        rects.emplace_back(w->mapTo(f.window.get(), QPoint(0, 0)), w->size());
      // The list's height follows the status card below it, which the Node's state changes.
      rects[1].setHeight(0);
      return rects;
    };
    const auto before = place();
    // The shell fills the window below the title bar.
    QCOMPARE(before[0], QRect(0, f.window->title_bar()->height(), 1100,
                              700 - f.window->title_bar()->height()));
    // A new palette renamed to a name the Portal's own palette has: the Node refuses it.
    portal->open_customise();
    auto* panel = portal->open_panel();
    QVERIFY(panel && panel->current());
    const std::string taken = *portal->model().palettes(*panel->current()).front().name;
    panel->add_button()->click();
    QVERIFY(QTest::qWaitFor(
        [&] { return panel->row("My Palette 1") && panel->row("My Palette 1")->editor(); }, 10000));
    auto* editor = panel->row("My Palette 1")->editor();
    editor->name_box()->setText(QString::fromStdString(taken));
    QTest::keyClick(editor->name_box(), Qt::Key_Return);
    QVERIFY(QTest::qWaitFor([&] { return portal->error_line()->isVisible(); }, 10000));
    QCOMPARE(place(), before);
  }

  // Every page's widgets take their look from the application's style table, none from a sheet
  // of its own (the wordmark's text alone follows the status with its own gradient), and a
  // button's label keeps the table's padding from its edges.
  void every_widget_takes_its_look_from_the_style_table() {
    Fixture f{Fixture::Demo{}};
    QVERIFY(f.connected());
    for (const auto tab : {kit::MainTab::Group, kit::MainTab::Arrangement, kit::MainTab::Portal,
                           kit::MainTab::Settings, kit::MainTab::Feedback}) {
      f.window->shell()->select(tab);
      QCoreApplication::processEvents();
    }
    QVERIFY(!qApp->styleSheet().isEmpty());
    int buttons = 0;
    for (QWidget* w : f.window->findChildren<QWidget*>()) {
      const bool wordmark = dynamic_cast<Wordmark*>(w->parentWidget()) != nullptr;
      if (!wordmark && !w->styleSheet().isEmpty())
        QFAIL(qPrintable(QString("%1 (%2) has a style sheet of its own: %3")
                             .arg(w->metaObject()->className(), w->objectName(), w->styleSheet())));
      auto* b = qobject_cast<QPushButton*>(w);
      if (!b || b->isFlat() || b->text().isEmpty() || w->property("look").isValid()) continue;
      ++buttons;
      const int text = b->fontMetrics().horizontalAdvance(b->text().remove('&'));
      QVERIFY2(b->sizeHint().width() >= text + 2 * 10, qPrintable(b->text()));
    }
    QVERIFY(buttons > 0);
  }

  void title_bar_geometry() {
    Fixture f;
    QVERIFY(f.node.start());
    QVERIFY(f.connected());
    // The bar's regions follow its layout on the next turn.
    // Pane open: 220 + 660; closed: 48 + 660 (the offscreen screen's scale is 1).
    QTRY_COMPARE(f.window->minimumWidth(), 880);
    f.window->pane_toggle()->click();
    QTRY_COMPARE(f.window->minimumWidth(), 708);
    // The wordmark stands where the rule places it, centred right of the pane, curtains included.
    f.window->resize(1100, 700);
    auto* mark = f.window->wordmark();
    const auto mark_left = [&] {
      return mark->x() + static_cast<int>(mark->model().curtain_width());
    };
    const int expected_left = static_cast<int>(std::nearbyint(48 + (1100 - 48) / 2.0 - 49));
    QTRY_COMPARE(mark_left(), expected_left);
    const double curtain = mark->model().curtain_width();
    QVERIFY(curtain >= 24 && curtain <= 280);
    QCOMPARE(mark->width(), 98 + 2 * static_cast<int>(curtain));
    QCOMPARE(mark->height(), 34);
    // At the narrowest the chip keeps clear of the wordmark, its text cut short where it must be.
    const QString whole = f.window->status_chip()->text();
    QVERIFY(!whole.isEmpty());
    f.window->resize(708, 700);
    QVERIFY(QTest::qWaitFor([&] { return f.window->width() == 708; }, 2000));
    QVERIFY(f.window->status_chip()->isVisible());
    const auto clear = [&] {
      const double c = mark->model().curtain_width();
      const int mark_right = mark->x() + static_cast<int>(c) + 98;
      const int chip_left = f.window->status_chip()->mapTo(f.window.get(), QPoint(0, 0)).x();
      return chip_left >= mark_right + 8;
    };
    QVERIFY(QTest::qWaitFor(clear, 2000));
    QCOMPARE(f.window->status_chip()->accessibleName(), whole);
    f.window->resize(1100, 700);
    QVERIFY(QTest::qWaitFor([&] { return f.window->width() == 1100; }, 2000));
    QVERIFY(QTest::qWaitFor([&] { return f.window->status_chip()->text() == whole; }, 2000));
    // Hidden, the window stops the Portal page's preview; shown again, it may run.
    f.window->shell()->select(kit::MainTab::Portal);
    QVERIFY(f.window->shell()->model().portal_active());
    f.window->hide();
    QVERIFY(!f.window->model().window_visible());
    QVERIFY(!f.window->shell()->model().portal_active());
    QVERIFY(!mark->model().moving());
    f.window->show();
    QVERIFY(f.window->model().window_visible());
    QVERIFY(f.window->shell()->model().portal_active());
    // Narrower than the minimum is refused.
    f.window->resize(500, 700);
    QCoreApplication::processEvents();
    QVERIFY(f.window->width() >= 708);
  }
};

}  // namespace quillmere::configurator

#include "window_test.moc"

namespace quillmere::configurator {
std::unique_ptr<QObject> make_window_test() { return std::make_unique<WindowTest>(); }
}  // namespace quillmere::configurator
