// The Settings page against a real console Node: its sections and rows, each row's one request
// read back from the Node, failures on their rows, the protected rows that unlock first, the
// shortcut recorder with synthetic key events, and removing this PC.

#include <QCheckBox>
#include <QDialog>
#include <QKeyEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <thread>

#include "node_model.hpp"
#include "quillmere/configurator/main_window.hpp"
#include "quillmere/configurator_kit/chord_keys.hpp"
#include "quillmere/configurator_kit/json_forms.hpp"
#include "quillmere/configurator_kit/node_registration.hpp"
#include "quillmere/configurator_kit/store.hpp"
#include "settings_view.hpp"
#include "store_fixture.hpp"

namespace quillmere::configurator {
namespace {

namespace kit = configurator_kit;
using Row = SettingsView::Row;

QString qs(const std::string& s) { return QString::fromStdString(s); }

// This PC's registration as the removal sees it: nothing registered, and a removal check that
// fails when the test says so.
struct TestRegistration final : kit::INodeRegistration {
  std::optional<kit::InstallError> check;
  bool registered = false;  // the removal then asks the Node to remove itself
  std::optional<kit::InstallError> check_removal() override { return check; }
  bool service_registered() override { return registered; }
  bool node_needs_start() override { return false; }
  asio::awaitable<std::optional<kit::ServiceControlError>> start_node_async() override {
    co_return std::nullopt;
  }
  asio::awaitable<std::expected<std::optional<kit::InstallError>, std::string>> unregister_async()
      override {
    co_return std::optional<kit::InstallError>{};
  }
};

// A window over the Node's socket with the Settings page shown.
struct Fixture : testing::StoreFixture {
  TestRegistration registration;
  std::unique_ptr<MainWindow> window;
  SettingsView* page = nullptr;
  int removed_calls = 0;

  Fixture() : StoreFixture(testing::NodeKind::Console) {
    window = std::make_unique<MainWindow>(window_options());
    page = new SettingsView(*store, io.get_executor(), registration);
    QObject::connect(page, &SettingsView::removed, [this] { ++removed_calls; });
    window->shell()->set_page(kit::MainTab::Settings, page);
    QObject::connect(window->node_model(), &NodeModel::changed, page,
                     &SettingsView::update_from_store);
    window->resize(1100, 900);
    window->show();
    window->shell()->select(kit::MainTab::Settings);
  }
  ~Fixture() {
    window.reset();
    stop_pool();
  }
  bool connected() {
    return QTest::qWaitFor(
        [&] {
          const auto s = store->slices();
          return store->link() == kit::NodeLink::Connected && s.mesh_settings && s.node_config &&
                 s.status && page->toggle(Row::SystemTransitions)->isEnabled();
        },
        20000);
  }
  // One Get… request on a connection of the test's own, its data decoded.
  template <class T>
  std::optional<T> ask(const char* type) {
    auto answer = asio::co_spawn(
        io,
        [this, type]() -> asio::awaitable<std::optional<T>> {
          auto connecting = kit::NodeConnection::connect_async(node.socket().toStdString(),
                                                               [](const kit::NodeEvent&) {});
          auto connection = co_await std::move(connecting);
          if (!connection) co_return std::nullopt;
          auto asking = (*connection)->request_async(type, std::nullopt);
          auto response = co_await std::move(asking);
          auto disposing = (*connection)->dispose_async();
          co_await std::move(disposing);
          if (!response || !response->data) co_return std::nullopt;
          auto value = kit::json_forms::read<T>(*response->data);
          if (!value) co_return std::nullopt;
          co_return *value;
        },
        asio::use_future);
    return answer.get();
  }
  std::optional<kit::MeshSettings> mesh() { return ask<kit::MeshSettings>("GetMeshSettings"); }
  std::optional<kit::NodeConfig> config() { return ask<kit::NodeConfig>("GetNodeConfig"); }
};

template <class Read, class Check>
bool eventually(Read read, Check check, int ms = 10000) {
  return QTest::qWaitFor(
      [&] {
        auto value = read();
        return value && check(*value);
      },
      ms);
}

// A key press as the X11 platform delivers it: an evdev key code plus 8.
void press(QWidget* w, Qt::Key key, quint32 x11, Qt::KeyboardModifiers modifiers) {
  QKeyEvent event(QEvent::KeyPress, key, modifiers, x11, 0, 0);
  QApplication::sendEvent(w, &event);
}

QDialog* open_dialog(QWidget* window, const QString& object_name = {}) {
  QDialog* found = nullptr;
  const bool opened = QTest::qWaitFor(
      [&] {
        for (auto* d : window->findChildren<QDialog*>()) {
          if (d->isVisible() && (object_name.isEmpty() || d->objectName() == object_name))
            found = d;
        }
        return found != nullptr;
      },
      10000);
  return opened ? found : nullptr;
}

QPushButton* button(QWidget* dialog, const QString& text) {
  for (auto* b : dialog->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// The dialog's message: its labels but the title.
QString label_text(QWidget* dialog) {
  QStringList texts;
  for (auto* l : dialog->findChildren<QLabel*>())
    if (l->objectName() != "dialogTitle") texts << l->text();
  return texts.join("\n");
}

// The title the dialog shows in itself, as well as in its window's frame.
QString shown_title(QWidget* dialog) {
  auto* title = dialog->findChild<QLabel*>("dialogTitle");
  return title && title->isVisibleTo(dialog) ? title->text() : QString();
}

}  // namespace

class SettingsTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void sections_rows_and_the_state_before_the_settings_arrive() {
    Fixture f;
    SettingsView* p = f.page;
    const auto& sections = p->sections();
    const QStringList titles = {"Moving between displays", "Experimental", "Shared clipboard",
                                "Keyboard", "Advanced"};
    const QStringList scopes = {
        "Applies to all Devices in the group.", "Applies to all Devices in the group.",
        "Applies to all Devices in the group.", "Only this PC.", "Only this PC."};
    for (int i = 0; i < 5; ++i) {
      QCOMPARE(sections[i]->title()->text(), titles[i]);
      QCOMPARE(sections[i]->scope()->text(), scopes[i]);
    }
    // The first row of every section draws no divider, the others do.
    const bool dividers[] = {false, true,  true,  false, true, false,
                             true,  false, false, true,  true, true};
    const QStringList row_titles = {"Crossing speed",
                                    "Use the system's movement between a Device's own displays",
                                    "Keep the pointer moving after a Hop into a corner",
                                    "Tilt the Portal when Hopping into a corner",
                                    "Draw the Portal at the same physical size on every display",
                                    "Share clipboard",
                                    "Share secret copies",
                                    "Input language switch",
                                    "Find Devices on the network",
                                    "Send crash data",
                                    "Listening address",
                                    "Uninstall from this PC"};
    for (int i = 0; i < Row::row_count; ++i) {
      QCOMPARE(p->row(Row(i))->title()->text(), row_titles[i]);
      QCOMPARE(p->row(Row(i))->divider(), dividers[i]);
    }
    QCOMPARE(p->row(Row::Speed)->hint()->text(),
             QString("How fast the pointer must hit an edge to move to another display."));
    QCOMPARE(p->toggle(Row::Discovery)->accessibleName(), QString("Find Devices on the network"));
    QCOMPARE(p->slider()->minimum(), 0);
    QCOMPARE(p->slider()->maximum(), 3000);
    QCOMPARE(p->slider()->singleStep(), 10);
    QCOMPARE(p->slider()->pageStep(), 100);
    QCOMPARE(p->address()->placeholderText(), QString("0.0.0.0:9240"));
    QCOMPARE(p->layout_choice()->itemText(0), QString("Use detected"));
    QCOMPARE(p->layout_choice()->itemText(1), QString("Custom shortcut…"));
    QVERIFY(!p->change_button()->isVisible());
    QVERIFY(!p->recorder()->isVisible());

    // Nothing reported yet: the slider and the switches are off and disabled, so is Apply.
    QCOMPARE(p->slider()->value(), 0);
    QVERIFY(!p->slider()->isEnabled());
    for (Row r :
         {Row::SystemTransitions, Row::CornerDrift, Row::CornerTilt, Row::PhysicalPortalSize,
          Row::ShareClipboard, Row::ShareConcealed, Row::Discovery, Row::CrashReporting}) {
      QVERIFY(!p->toggle(r)->isChecked());
      QVERIFY(!p->toggle(r)->isEnabled());
    }
    QVERIFY(!p->apply_button()->isEnabled());
    QVERIFY(!p->uninstall_button()->isEnabled());

    QVERIFY(f.node.start());
    QVERIFY(f.connected());
    QVERIFY(p->slider()->isEnabled());
    QVERIFY(p->toggle(Row::ShareClipboard)->isEnabled());
    // Secret copies are enabled only while clipboard sharing is on.
    const bool relay = f.mesh()->clipboard->relay;
    QCOMPARE(p->toggle(Row::ShareClipboard)->isChecked(), relay);
    QCOMPARE(p->toggle(Row::ShareConcealed)->isEnabled(), relay);
    const auto detected = f.store->slices().status->layout_toggle->detected;
    QCOMPARE(p->row(Row::Keyboard)->hint()->text(),
             detected ? "Detected from Windows: " + qs(kit::ChordKeys::display_name(*detected))
                      : QString("Windows has no input language shortcut."));
    QVERIFY(p->row(Row::ListenAddress)->hint()->text().startsWith("Listening on 127.0.0.1:"));
    // The address box follows the Node's configuration, which may come after its status.
    QTRY_COMPARE_WITH_TIMEOUT(p->address()->text(), QString("127.0.0.1:0"), 10000);
    // Locked: the protected rows show the closed lock; the crash row has none.
    for (Row r : {Row::ShareClipboard, Row::ShareConcealed, Row::Discovery, Row::ListenAddress,
                  Row::Uninstall}) {
      QVERIFY(p->row(r)->lock()->shown());
      QCOMPARE(p->row(r)->lock()->property("glyph").toUInt(), uint(0xE72E));
    }
    QVERIFY(!p->row(Row::CrashReporting)->lock()->shown());
    QVERIFY(!p->row(Row::Speed)->lock()->shown());
    QVERIFY(p->uninstall_button()->isEnabled());
  }

  void each_unprotected_row_sends_its_request() {
    Fixture f;
    SettingsView* p = f.page;
    QVERIFY(f.node.start());
    QVERIFY(f.connected());
    const auto before = f.mesh();
    QVERIFY(before);

    // Rows 2-5: each switch sends only its own value.
    p->toggle(Row::SystemTransitions)->click();
    QVERIFY(eventually([&] { return f.mesh(); },
                       [&](const kit::MeshSettings& m) {
                         return m.system_transitions != before->system_transitions;
                       }));
    auto now = f.mesh();
    QCOMPARE(now->corner_drift, before->corner_drift);
    QCOMPARE(now->hop_speed, before->hop_speed);
    // One at a time: each request fills the other values from the settings last reported.
    const std::pair<Row, bool kit::MeshSettings::*> hops[] = {
        {Row::CornerDrift, &kit::MeshSettings::corner_drift},
        {Row::CornerTilt, &kit::MeshSettings::corner_tilt},
        {Row::PhysicalPortalSize, &kit::MeshSettings::physical_portal_size}};
    for (const auto& [r, field] : hops) {
      p->toggle(r)->click();
      QVERIFY(QTest::qWaitFor(
          [&] {
            const auto m = f.store->slices().mesh_settings;
            return m && (*m).*field != (*before).*field;
          },
          10000));
    }
    QVERIFY(eventually([&] { return f.mesh(); },
                       [&](const kit::MeshSettings& m) {
                         return m.corner_drift != before->corner_drift &&
                                m.corner_tilt != before->corner_tilt &&
                                m.physical_portal_size != before->physical_portal_size;
                       }));
    QVERIFY(QTest::qWaitFor(
        [&] { return p->toggle(Row::CornerTilt)->isChecked() != before->corner_tilt; }, 5000));

    // The slider: a key press drags, its release sends the value.
    p->slider()->setFocus();
    p->slider()->setValue(1500);
    QTest::keyClick(p->slider(), Qt::Key_Right);
    QVERIFY(eventually([&] { return f.mesh(); },
                       [](const kit::MeshSettings& m) { return m.hop_speed == 1510; }));
    QCOMPARE(p->slider()->value(), 1510);
    // Dragged by the pointer the handle moves by pixels; the slider still holds only steps of 10,
    // and the release sends the last of them.
    {
      QSlider* s = p->slider();
      QStyleOptionSlider option;
      option.initFrom(s);
      option.orientation = s->orientation();
      option.minimum = s->minimum();
      option.maximum = s->maximum();
      option.sliderPosition = s->sliderPosition();
      option.sliderValue = s->value();
      const QPoint handle =
          s->style()
              ->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, s)
              .center();
      QList<int> seen;
      const auto watching = connect(s, &QSlider::valueChanged, s, [&seen](int v) { seen << v; });
      QTest::mousePress(s, Qt::LeftButton, {}, handle);
      for (int dx = 1; dx <= 23; ++dx) QTest::mouseMove(s, handle + QPoint(dx, 0));
      QTest::mouseRelease(s, Qt::LeftButton, {}, handle + QPoint(23, 0));
      disconnect(watching);
      QVERIFY(!seen.isEmpty());
      for (int v : seen) QCOMPARE(v % 10, 0);
      const int dragged = s->value();
      QVERIFY(dragged > 1510);
      QVERIFY(eventually([&] { return f.mesh(); },
                         [&](const kit::MeshSettings& m) { return m.hop_speed == dragged; }));
    }

    // Crash reporting: sent, and the restart note stays from then on.
    QVERIFY(p->row(Row::CrashReporting)->note()->isHidden());
    p->toggle(Row::CrashReporting)->click();
    QVERIFY(eventually([&] { return f.config(); },
                       [](const kit::NodeConfig& c) {
                         return c.crash_reporting == kit::CrashReportingConsent::On;
                       }));
    QVERIFY(
        QTest::qWaitFor([&] { return !p->row(Row::CrashReporting)->note()->isHidden(); }, 5000));
    QCOMPARE(p->row(Row::CrashReporting)->note()->text(),
             QString("The Quillmere services apply this change after a restart."));
    QVERIFY(p->toggle(Row::CrashReporting)->isChecked());

    // Without the Node a change that still reaches the store fails on its row.
    f.node.stop();
    QVERIFY(QTest::qWaitFor([&] { return f.store->link() != kit::NodeLink::Connected; }, 10000));
    QVERIFY(QTest::qWaitFor([&] { return !p->toggle(Row::CornerDrift)->isEnabled(); }, 5000));
    p->toggle(Row::CornerDrift)->setChecked(!p->toggle(Row::CornerDrift)->isChecked());
    QVERIFY(
        QTest::qWaitFor([&] { return !p->row(Row::CornerDrift)->failure()->isHidden(); }, 5000));
    QCOMPARE(p->row(Row::CornerDrift)->failure()->text(),
             QString("Not connected to the Quillmere service."));
    QVERIFY(p->row(Row::CornerTilt)->failure()->isHidden());
  }

  void the_shortcut_recorder() {
    Fixture f;
    SettingsView* p = f.page;
    QVERIFY(f.node.start());
    QVERIFY(f.connected());
    QVERIFY(p->layout_choice()->isEnabled());
    // "Use detected" without an override sends nothing; "Custom shortcut…" starts recording.
    p->layout_choice()->setCurrentIndex(1);
    QVERIFY(p->recording());
    QVERIFY(p->recorder()->isVisible());
    QVERIFY(!p->layout_choice()->isVisible());
    QCOMPARE(p->recorder()->text(), QString("Press a shortcut… (Esc cancels)"));
    QVERIFY(p->recorder()->hasFocus());
    // A letter without modifiers, a modifier alone: recording goes on.
    press(p->recorder(), Qt::Key_K, 45, Qt::NoModifier);
    press(p->recorder(), Qt::Key_Shift, 50, Qt::ShiftModifier);
    press(p->recorder(), Qt::Key_Control, 37, Qt::ControlModifier);
    QVERIFY(p->recording());
    // Ctrl+Shift+K by its physical key.
    press(p->recorder(), Qt::Key_K, 45, Qt::ControlModifier | Qt::ShiftModifier);
    QVERIFY(!p->recording());
    QVERIFY(eventually(
        [&] { return f.config(); },
        [](const kit::NodeConfig& c) {
          return c.layout_toggle && c.layout_toggle->override_chord == kit::Chord{0x0E, 3};
        }));
    QVERIFY(QTest::qWaitFor([&] { return p->layout_choice()->currentIndex() == 1; }, 5000));
    QCOMPARE(p->layout_choice()->itemText(1), QString("Ctrl+Shift+K"));
    QVERIFY(p->change_button()->isVisible());
    QVERIFY(!p->recorder()->isVisible());

    // Escape cancels, even with modifiers held.
    p->change_button()->click();
    QVERIFY(p->recording());
    press(p->recorder(), Qt::Key_Escape, 9, Qt::ControlModifier);
    QVERIFY(!p->recording());
    QVERIFY(p->layout_choice()->isVisible());
    // Losing focus ends recording without a change.
    p->change_button()->click();
    QVERIFY(p->recording());
    p->slider()->setFocus();
    QVERIFY(QTest::qWaitFor([&] { return !p->recording(); }, 2000));
    // Right Ctrl + Right: an extended key.
    p->change_button()->click();
    press(p->recorder(), Qt::Key_Right, 114, Qt::ControlModifier);
    QVERIFY(eventually(
        [&] { return f.config(); },
        [](const kit::NodeConfig& c) {
          return c.layout_toggle && c.layout_toggle->override_chord == kit::Chord{0x4F, 1};
        }));
    QVERIFY(QTest::qWaitFor(
        [&] { return p->layout_choice()->itemText(1) == QString("Ctrl+Right"); }, 5000));
    // Back to the detected shortcut.
    p->layout_choice()->setCurrentIndex(0);
    QVERIFY(eventually([&] { return f.config(); },
                       [](const kit::NodeConfig& c) {
                         return c.layout_toggle && !c.layout_toggle->override_chord;
                       }));
    QVERIFY(QTest::qWaitFor(
        [&] { return p->layout_choice()->itemText(1) == QString("Custom shortcut…"); }, 5000));
    QVERIFY(!p->change_button()->isVisible());
    QVERIFY(p->row(Row::Keyboard)->failure()->isHidden());
  }

  void protected_rows_unlock_first() {
    Fixture f;
    SettingsView* p = f.page;
    QVERIFY(f.node.start());
    QVERIFY(f.connected());
    QVERIFY(!f.store->is_elevated());
    QVERIFY(!p->address()->isEnabled());
    QVERIFY(!p->apply_button()->isEnabled());
    // Locked: the switch goes back at once, the unlock runs, then the request is sent.
    const bool relay = f.mesh()->clipboard->relay;
    p->toggle(Row::ShareClipboard)->click();
    QCOMPARE(p->toggle(Row::ShareClipboard)->isChecked(), relay);
    QVERIFY(
        eventually([&] { return f.mesh(); },
                   [relay](const kit::MeshSettings& m) { return m.clipboard->relay != relay; }));
    QVERIFY(f.store->is_elevated());
    QVERIFY(QTest::qWaitFor([&] { return p->toggle(Row::ShareClipboard)->isChecked() != relay; },
                            5000));
    QCOMPARE(p->row(Row::ShareClipboard)->lock()->property("glyph").toUInt(), uint(0xE785));
    // Sharing off: secret copies are disabled; on again (unlocked now: no snapping back).
    QVERIFY(QTest::qWaitFor([&] { return p->toggle(Row::ShareConcealed)->isEnabled() == !relay; },
                            5000));
    if (relay) {
      p->toggle(Row::ShareClipboard)->click();
      QVERIFY(p->toggle(Row::ShareClipboard)->isChecked());
      QVERIFY(QTest::qWaitFor([&] { return p->toggle(Row::ShareConcealed)->isEnabled(); }, 5000));
    }
    const bool concealed = f.mesh()->clipboard->relay_concealed;
    p->toggle(Row::ShareConcealed)->click();
    QVERIFY(eventually([&] { return f.mesh(); },
                       [concealed](const kit::MeshSettings& m) {
                         return m.clipboard->relay && m.clipboard->relay_concealed != concealed;
                       }));
    // LAN discovery.
    const bool mdns = f.config()->mdns_enabled;
    p->toggle(Row::Discovery)->click();
    QVERIFY(eventually([&] { return f.config(); },
                       [mdns](const kit::NodeConfig& c) { return c.mdns_enabled != mdns; }));

    // The address: Apply only for a text other than the current address.
    QVERIFY(QTest::qWaitFor([&] { return p->address()->isEnabled(); }, 5000));
    QVERIFY(!p->apply_button()->isEnabled());
    p->address()->setText("  127.0.0.1:0 ");
    QVERIFY(!p->apply_button()->isEnabled());
    // A host name instead of an address fails on the row, through Enter in the box.
    p->address()->setText("localhost");
    QVERIFY(p->apply_button()->isEnabled());
    QTest::keyClick(p->address(), Qt::Key_Return);
    QVERIFY(
        QTest::qWaitFor([&] { return !p->row(Row::ListenAddress)->failure()->isHidden(); }, 5000));
    QCOMPARE(p->row(Row::ListenAddress)->failure()->text(),
             QString("Enter an IP address, optionally with a port, such as 0.0.0.0:9240."));
    // A model update keeps the typed text.
    QSignalSpy changed(f.window->node_model(), &NodeModel::changed);
    f.window->queue_update();
    QVERIFY(changed.wait(5000));
    QCOMPARE(p->address()->text(), QString("localhost"));
    // An address without a port gets 9240.
    p->address()->setText("127.0.0.1");
    p->apply_button()->click();
    QVERIFY(eventually([&] { return f.config(); },
                       [](const kit::NodeConfig& c) { return c.bind == "127.0.0.1:9240"; }));
    QVERIFY(QTest::qWaitFor([&] { return p->address()->text() == "127.0.0.1:9240"; }, 5000));
    QVERIFY(p->row(Row::ListenAddress)->failure()->isHidden());
    QVERIFY(!p->apply_button()->isEnabled());
  }

  void uninstall_unlocks_confirms_and_reports() {
    Fixture f;
    SettingsView* p = f.page;
    QVERIFY(f.node.start());
    QVERIFY(f.connected());
    // Locked: the unlock comes first, then the confirmation; Cancel leaves everything.
    p->uninstall_button()->click();
    QDialog* confirm = open_dialog(f.window.get());
    QVERIFY(confirm);
    QVERIFY(f.store->is_elevated());
    QCOMPARE(confirm->windowTitle(), QString("Uninstall Quillmere from this PC?"));
    QCOMPARE(shown_title(confirm), QString("Uninstall Quillmere from this PC?"));
    QVERIFY(label_text(confirm).startsWith("This PC leaves the group, forgets its identity"));
    QVERIFY(button(confirm, "Uninstall"));
    // The change ends as the window's lock says, after the page has taken its answer.
    QSignalSpy ended(f.window->session_lock(), &SessionLock::busy_changed);
    button(confirm, "Cancel")->click();
    QVERIFY(QTest::qWaitFor([&] { return !confirm || !confirm->isVisible(); }, 5000));
    QVERIFY(ended.wait(5000));
    QVERIFY(p->uninstall_button()->isEnabled());
    QCOMPARE(p->row(Row::Uninstall)->hint()->text(),
             QString("Leaves the group and removes the background service."));

    // A removal that fails: the reason in the dialog, the hint as before, no callback.
    f.registration.check = kit::InstallError{kit::InstallErrorCode::WrongLocation, std::nullopt};
    p->uninstall_button()->click();
    ended.clear();
    confirm = open_dialog(f.window.get());
    QVERIFY(confirm);
    button(confirm, "Uninstall")->click();
    QDialog* result = open_dialog(f.window.get(), "uninstallResult");
    QVERIFY(result);
    QCOMPARE(result->windowTitle(), QString("Uninstall from this PC"));
    QCOMPARE(shown_title(result), QString("Uninstall from this PC"));
    QCOMPARE(label_text(result),
             QString("Open Quillmere from its folder in Program Files to uninstall it."));
    button(result, "Close")->click();
    QVERIFY(!ended.isEmpty() || ended.wait(5000));
    QCOMPARE(f.removed_calls, 0);
    QCOMPARE(p->row(Row::Uninstall)->hint()->text(),
             QString("Leaves the group and removes the background service."));
    QVERIFY(p->uninstall_button()->isEnabled());
    QVERIFY(f.config());  // the Node is still there

    // It succeeds: removed, the button stays disabled, the callback runs once the dialog closes.
    f.registration.check.reset();
    f.registration.registered = true;
    p->uninstall_button()->click();
    confirm = open_dialog(f.window.get());
    QVERIFY(confirm);
    button(confirm, "Uninstall")->click();
    result = open_dialog(f.window.get(), "uninstallResult");
    QVERIFY(result);
    QCOMPARE(label_text(result), QString("Quillmere was removed from this PC."));
    QCOMPARE(p->row(Row::Uninstall)->hint()->text(),
             QString("Quillmere was removed from this PC."));
    QVERIFY(!p->uninstall_button()->isEnabled());
    QVERIFY(p->uninstall_button()->isVisible());
    QVERIFY(!p->uninstall_progress()->isVisible());
    QCOMPARE(f.removed_calls, 0);
    button(result, "Close")->click();
    QVERIFY(QTest::qWaitFor([&] { return f.removed_calls == 1; }, 2000));
    // The removed Node refuses every later change, and the row shows its own reason.
    QVERIFY(p->toggle(Row::CornerDrift)->isEnabled());
    p->toggle(Row::CornerDrift)->click();
    QVERIFY(
        QTest::qWaitFor([&] { return !p->row(Row::CornerDrift)->failure()->isHidden(); }, 5000));
    QCOMPARE(p->row(Row::CornerDrift)->failure()->text(), QString("This Node was removed"));
    // The link drops: the row starts over.
    f.node.stop();
    QVERIFY(QTest::qWaitFor(
        [&] {
          return p->row(Row::Uninstall)->hint()->text() ==
                 "Leaves the group and removes the background service.";
        },
        10000));
  }

  void setting_row_parts() {
    SettingRow row;
    row.show();
    row.set_hint(QString("hint"));
    QVERIFY(!row.hint()->isHidden());
    row.set_hint(QString());
    QVERIFY(row.hint()->isHidden());
    row.set_hint(QString("again"));
    QVERIFY(!row.hint()->isHidden());
    row.set_hint(std::nullopt);
    QVERIFY(row.hint()->isHidden());
    row.set_failure(QString("failed"));
    QVERIFY(!row.failure()->isHidden());
    row.set_failure(QString(""));
    QVERIFY(row.failure()->isHidden());
    row.set_note(QString("note"));
    QVERIFY(!row.note()->isHidden());
    row.set_locked(true);
    QVERIFY(row.lock()->shown());
    QCOMPARE(row.lock()->property("glyph").toUInt(), uint(0xE72E));
    row.set_locked(false);
    QCOMPARE(row.lock()->property("glyph").toUInt(), uint(0xE785));
    row.set_locked(std::nullopt);
    QVERIFY(!row.lock()->shown());
  }
};

std::unique_ptr<QObject> make_settings_test() { return std::make_unique<SettingsTest>(); }
}  // namespace quillmere::configurator

#include "settings_test.moc"
