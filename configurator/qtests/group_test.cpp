// The Group page's widgets against the in-process demo Node and two real console Nodes: the rebuild
// skip, the countdowns, the outgoing card's place beside the This PC card, "Try again" after a
// refused address, the notice card's wrap rule, a real join request approved after the unlock, and
// rows kept in place across changes; over a store fed by hand, what a real Node cannot be made to
// send: a thousand members and an overlong name.

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <atomic>
#include <thread>

#include "group_view.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/configurator/main_window.hpp"
#include "quillmere/configurator_kit/demo_node.hpp"
#include "quillmere/configurator_kit/node_registration.hpp"
#include "quillmere/configurator_kit/store.hpp"
#include "store_fixture.hpp"

namespace quillmere::configurator {
namespace {

namespace kit = configurator_kit;
using testing::ConsoleNode;

struct Fixture : testing::GroupWindowFixture {
  explicit Fixture(bool use_demo)
      : GroupWindowFixture(use_demo ? testing::NodeKind::Demo : testing::NodeKind::Console) {}
  bool connected() {
    return QTest::qWaitFor(
        [&] { return store->link() == kit::NodeLink::Connected && store->slices().members; },
        20000);
  }
  int place_of(QWidget* w) {
    return static_cast<QVBoxLayout*>(page->page_column()->layout())->indexOf(w);
  }
  bool outgoing_after_this_pc() {
    return place_of(page->outgoing_card()) > place_of(page->this_pc_card());
  }
};

// Accepts the page's confirmation once it is open.
bool accept_dialog() {
  return QTest::qWaitFor(
      [] {
        for (auto* w : QApplication::topLevelWidgets()) {
          auto* d = qobject_cast<QDialog*>(w);
          if (!d || !d->isVisible()) continue;
          auto* box = d->findChild<QDialogButtonBox*>();
          for (auto* b : box->buttons()) {
            if (box->buttonRole(b) == QDialogButtonBox::AcceptRole) {
              b->click();
              return true;
            }
          }
        }
        return false;
      },
      10000);
}

std::size_t member_count(const kit::NodeStore& store) {
  const auto members = store.slices().members;
  return members ? members->size() : 0;
}

kit::MemberStatus member(int i, std::string name) {
  kit::MemberStatus m;
  m.node_id = "node-" + std::to_string(i);
  m.display_name = std::move(name);
  m.fingerprint = "ab:cd";
  m.online = true;
  m.accepts_input = true;
  m.this_node = i == 0;
  return m;
}

// "Desk 0001" …: names whose text order is their number's.
std::string desk(int i) {
  std::string digits = std::to_string(i);
  return "Desk " + std::string(4 - digits.size(), '0') + digits;
}

kit::SharedList<kit::JoinRequestStatus> asking(std::string name, std::int64_t expires_in) {
  kit::JoinRequestStatus r;
  r.id = 7;
  r.node_id = "asking";
  r.display_name = std::move(name);
  r.fingerprint = "12:34";
  r.code = "123456";
  r.expires_in_secs = expires_in;
  return {r};
}

// A page over a store whose Node never answers; its slices are the events applied by hand.
struct HandFed {
  asio::io_context io;
  kit::NodeStore store{io.get_executor(), "/nonexistent/quillmere-group-test.sock",
                       std::chrono::seconds(1)};
  GroupView page{store};
  HandFed() {
    kit::ConfiguratorStatus status;
    status.node_id = "node-0";
    status.mesh_running = true;
    store.apply(kit::node_event::Status{status});
    page.resize(900, 700);
    page.show();
  }
  void members(std::vector<kit::MemberStatus> list) {
    store.apply(kit::node_event::Members{kit::SharedList<kit::MemberStatus>(std::move(list))});
    page.update_from_store();
  }
};

}  // namespace

class GroupTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void demo_rebuild_skip_and_countdown() {
    std::atomic<int> changes{0};  // outlives the store, which keeps its handler
    Fixture f(true);
    f.store->add_changed([&changes] { ++changes; });
    QVERIFY(f.connected());
    QVERIFY(QTest::qWaitFor([&] { return !f.page->request_cards().empty(); }, 10000));
    // The demo Node's first events may still be on their way (under Wine they often are): the
    // check starts once the store has been quiet for a while and the page has shown its last
    // change.
    QVERIFY(QTest::qWaitFor(
        [&] {
          const int seen = changes.load();
          QTest::qWait(300);
          return changes.load() == seen;
        },
        10000));
    // Nothing the page is made from changed: no rebuild, only the countdowns move.
    const auto rebuilds = f.page->rebuilds();
    f.page->update_from_store();
    f.page->update_from_store();
    QCOMPARE(f.page->rebuilds(), rebuilds);
    auto* card = f.page->request_cards().front().first;
    QVERIFY(QTest::qWaitFor([&] { return card->primary_button()->isEnabled(); }, 3000));
    QVERIFY(card->secondary_button()->isEnabled());
    QVERIFY(card->countdown_label()->text().startsWith("Time left "));
    QCOMPARE(card->code_label()->text().size(), 7);  // "123 456"
    QVERIFY(card->lock_mark()->shown());
    // The other members, each with its Remove button; no nearby section while in a Group.
    QVERIFY(QTest::qWaitFor([&] { return f.page->members_section()->isVisible(); }, 5000));
    QVERIFY(f.page->members_list()->layout()->count() > 0);
    QVERIFY(!f.page->nearby_section()->isVisible());
    QVERIFY(!f.page->outgoing_card()->isVisible());
    QVERIFY(!f.outgoing_after_this_pc());
    // The status card of the pane shows the sharing state.
    QVERIFY(f.window->shell()->status_card()->isVisible());
  }

  void demo_leave_then_refused_address_and_placement() {
    Fixture f(true);
    QVERIFY(f.connected());
    QVERIFY(member_count(*f.store) > 1);
    // Leaving asks to unlock (the demo grants it), then to confirm.
    auto* leave = f.page->this_pc_card()->leave_button();
    QVERIFY(QTest::qWaitFor([&] { return leave->isVisible() && leave->isEnabled(); }, 5000));
    leave->click();
    QVERIFY(accept_dialog());
    QVERIFY(QTest::qWaitFor([&] { return member_count(*f.store) == 1; }, 10000));
    QVERIFY(QTest::qWaitFor([&] { return f.page->nearby_section()->isVisible(); }, 5000));
    QVERIFY(!f.page->members_section()->isVisible());

    // A refused address: "Couldn't join" below the This PC card, and "Try again" puts the focus
    // back into the address box without sending anything.
    QVERIFY(QTest::qWaitFor([&] { return f.page->address_box()->isEnabled(); }, 5000));
    f.page->address_box()->setText("not an address!");
    QVERIFY(f.page->join_button()->isEnabled());
    f.page->join_button()->click();
    auto* outgoing = f.page->outgoing_card();
    QVERIFY(QTest::qWaitFor([&] { return outgoing->isVisible(); }, 5000));
    QCOMPARE(outgoing->kind(), kit::NoticeKind::Failed);
    QCOMPARE(outgoing->title_label()->text(), QString("Couldn’t join"));
    QVERIFY(f.outgoing_after_this_pc());
    f.window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
    outgoing->setFocus();
    QVERIFY(QTest::qWaitFor([&] { return outgoing->primary_button()->isEnabled(); }, 3000));
    outgoing->primary_button()->click();
    QVERIFY(QTest::qWaitFor([&] { return f.page->address_box()->hasFocus(); }, 5000));
    QCOMPARE(outgoing->kind(), kit::NoticeKind::Failed);

    // A second member arrives (the waiting request approved): the card moves above This PC.
    QVERIFY(QTest::qWaitFor([&] { return !f.page->request_cards().empty(); }, 10000));
    auto* card = f.page->request_cards().front().first;
    QVERIFY(QTest::qWaitFor([&] { return card->primary_button()->isEnabled(); }, 3000));
    card->primary_button()->click();
    QVERIFY(QTest::qWaitFor([&] { return member_count(*f.store) == 2; }, 10000));
    QVERIFY(QTest::qWaitFor([&] { return !f.outgoing_after_this_pc(); }, 5000));
    QVERIFY(outgoing->isVisible());
  }

  void notice_card_wraps_its_buttons() {
    NoticeCard card;
    kit::NoticeContent c;
    c.title = "Kitchen Mac wants to join your group";
    c.body = "Check that both devices show the same code.";
    c.code = "123 456";
    c.buttons.secondary = "Reject";
    c.buttons.primary = "Approve";
    card.show_content(c, {true, true});
    card.resize(900, 160);
    card.show();
    QVERIFY(QTest::qWaitForWindowExposed(&card));
    QVERIFY(!card.wrapped());
    card.resize(300, 200);
    QVERIFY(QTest::qWaitFor([&] { return card.wrapped(); }, 2000));
    QCOMPARE(card.button_area()->contentsMargins().top(), 12);
    QVERIFY(card.button_area()->y() > card.text_area()->y());
    card.resize(900, 160);
    QVERIFY(QTest::qWaitFor([&] { return !card.wrapped(); }, 2000));
    // No buttons at all: neither button nor the lock mark shows.
    c.buttons = {};
    card.show_content(c, {true, true});
    QVERIFY(!card.primary_button()->isVisible());
    QVERIFY(!card.secondary_button()->isVisible());
    QVERIFY(!card.lock_mark()->shown());
  }

  void device_row_tooltip_and_inactive_look() {
    DeviceRow row;
    row.set("Laptop", "", std::nullopt, QString("ab:cd"));
    QCOMPARE(row.title_label()->toolTip(), QString("ab:cd"));
    row.set("Laptop", "Surface · Windows", std::nullopt, QString("ab:cd"));
    QCOMPARE(row.title_label()->toolTip(), QString());
    QCOMPARE(row.subtitle_label()->toolTip(), QString("ab:cd"));
    row.set_status(true, 4, "Offline");
    QCOMPARE(row.title_label()->property("opacity").toDouble(), 0.5);
    QCOMPARE(row.badge()->property("opacity").toDouble(), 0.5);
    row.set_status(true, 0, "Online");
    QCOMPARE(row.title_label()->property("opacity").toDouble(), 1.0);
  }

  void feedback_over_the_onboarding_and_back() {
    Fixture f(true);
    QVERIFY(f.connected());
    QVERIFY(QTest::qWaitFor([&] { return f.window->shell()->isVisible(); }, 5000));
    auto* feedback = new QLabel("feedback page");
    f.window->shell()->set_feedback_content(feedback);
    f.window->open_feedback_over_onboarding(feedback);
    QVERIFY(f.window->feedback_panel()->isVisible());
    QVERIFY(!f.window->shell()->isVisible());
    QVERIFY(f.window->feedback_panel()->isAncestorOf(feedback));
    QCOMPARE(f.window->feedback_done()->text(), QString("Done"));
    f.window->feedback_done()->click();
    QVERIFY(!f.window->feedback_panel()->isVisible());
    QVERIFY(f.window->shell()->isVisible());
    QVERIFY(f.window->shell()->isAncestorOf(feedback));
  }

  void copy_button_keeps_its_check_mark_after_the_last_click() {
    CopyButton button("192.0.2.2", nullptr);
    QCOMPARE(button.accessibleName(), QString("Copy 192.0.2.2"));
    button.click();
    QCOMPARE(QApplication::clipboard()->text(), QString("192.0.2.2"));
    QCOMPARE(button.property("glyph").toUInt(), uint(0xE73E));
    QTest::qWait(1000);
    button.click();  // restarts the 1.5 s
    QTest::qWait(800);
    QVERIFY(button.copied());
    QCOMPARE(button.property("glyph").toUInt(), uint(0xE73E));
    QVERIFY(QTest::qWaitFor([&] { return !button.copied(); }, 2000));
    QCOMPARE(button.property("glyph").toUInt(), uint(0xE8C8));
  }

  void status_card_hidden_without_status_and_switches_off_without_report() {
    asio::io_context io;
    kit::NodeStore store(io.get_executor(), "/nonexistent/quillmere-group-test.sock",
                         std::chrono::seconds(1));
    StatusCard card;
    card.show();
    card.set_store(&store);
    QVERIFY(!card.isVisible());  // Pending
    ThisPcCard pc;
    pc.connect_store(store);
    pc.update_from_store();
    QVERIFY(!pc.access_area()->isVisibleTo(&pc));
    QVERIFY(!pc.private_row().toggle->isChecked());
    QVERIFY(!pc.private_row().toggle->isEnabled());
  }

  void demo_member_rows_stay_in_place_and_a_removed_one_goes() {
    Fixture f(true);
    QVERIFY(f.connected());
    QSignalSpy updates(f.page, &GroupView::updated);
    while (!f.page->member_row("office")) QVERIFY(updates.wait(10000));
    std::vector<std::pair<std::string, QPointer<DeviceRow>>> kept;
    for (const char* id : {"mac", "studio", "readonly"}) {
      QVERIFY2(f.page->member_row(id), id);
      kept.emplace_back(id, f.page->member_row(id));
    }
    QPointer<DeviceRow> removed = f.page->member_row("office");
    QVERIFY(QTest::qWaitFor([&] { return removed->action_button()->isEnabled(); }, 5000));
    removed->action_button()->click();
    QVERIFY(accept_dialog());
    while (f.page->member_row("office")) QVERIFY(updates.wait(10000));
    // The removed member's row left the list; every other row is the same widget as before.
    QVERIFY(QTest::qWaitFor([&] { return removed.isNull(); }, 5000));
    for (const auto& [id, row] : kept) {
      QVERIFY2(row && f.page->member_row(id) == row.data(), id.c_str());
    }
    QCOMPARE(f.page->members_list()->layout()->count(), 3);
    QCOMPARE(f.page->members_list()->layout()->itemAt(0)->widget(), kept[0].second.data());
    QVERIFY(!kept[0].second->divider());
    QVERIFY(!f.page->more_members_line()->isVisible());
  }

  void a_thousand_members_show_500_then_a_count_and_change_in_place() {
    HandFed f;
    std::vector<kit::MemberStatus> list{member(0, "This PC")};
    for (int i = 1; i <= 1000; ++i) list.push_back(member(i, desk(i)));
    QSignalSpy updates(&f.page, &GroupView::updated);
    f.members(list);
    auto* rows = f.page.members_list()->layout();
    // The first turn builds more rows than the window shows; the rest follow in later turns.
    QVERIFY(rows->count() > 12 && rows->count() < 500);
    QCOMPARE(updates.count(), 0);
    QVERIFY(updates.wait(10000));
    QCOMPARE(f.page.rows_waiting(), 0u);
    QCOMPARE(rows->count(), 500);
    QCOMPARE(static_cast<DeviceRow*>(rows->itemAt(0)->widget())->title_label()->text(),
             QString("Desk 0001"));
    QCOMPARE(static_cast<DeviceRow*>(rows->itemAt(499)->widget())->title_label()->text(),
             QString("Desk 0500"));
    QVERIFY(!f.page.member_row("node-501"));
    QVERIFY(QTest::qWaitFor([&] { return f.page.more_members_line()->isVisible(); }, 2000));
    QCOMPARE(f.page.more_members_line()->text(), QString("And 500 more devices"));
    // The more line stands below the list, not in it.
    QVERIFY(f.page.more_members_line()->y() > f.page.members_list()->geometry().bottom());

    // One member goes offline: its row shows it in place, the other rows are not touched.
    QPointer<DeviceRow> changed = f.page.member_row("node-3");
    QPointer<DeviceRow> other = f.page.member_row("node-4");
    const QString other_status = other->status_label()->text();
    list[3].online = false;
    f.members(list);
    QCOMPARE(f.page.member_row("node-3"), changed.data());
    QCOMPARE(changed->status_label()->text(), QString("Offline"));
    QCOMPARE(changed->dot()->look(), 4);
    QCOMPARE(f.page.member_row("node-4"), other.data());
    QCOMPARE(other->status_label()->text(), other_status);

    // The first member leaves: its row goes, the next one moves up and loses its divider, and
    // one more row comes into the first 500.
    QPointer<DeviceRow> first = f.page.member_row("node-1");
    QPointer<DeviceRow> second = f.page.member_row("node-2");
    list.erase(list.begin() + 1);
    f.members(list);
    QVERIFY(!f.page.member_row("node-1"));
    QVERIFY(first.isNull() || !first->isVisible());
    QCOMPARE(rows->count(), 500);
    QCOMPARE(rows->itemAt(0)->widget(), second.data());
    QVERIFY(!second->divider());
    QVERIFY(f.page.member_row("node-501"));
    QCOMPARE(f.page.more_members_line()->text(), QString("And 499 more devices"));

    // Down to 501 others, then 500: the line says one more, then goes.
    list.resize(502);
    f.members(list);
    QCOMPARE(f.page.more_members_line()->text(), QString("And 1 more device"));
    list.resize(501);
    f.members(list);
    QCOMPARE(rows->count(), 500);
    QVERIFY(!f.page.more_members_line()->isVisible());
  }

  void rows_still_to_be_built_show_the_list_sent_last() {
    HandFed f;
    std::vector<kit::MemberStatus> list{member(0, "This PC")};
    for (int i = 1; i <= 300; ++i) list.push_back(member(i, desk(i)));
    QSignalSpy updates(&f.page, &GroupView::updated);
    f.members(list);
    QVERIFY(f.page.rows_waiting() > 0);
    // Before the later turns: the last member goes offline, the first leaves, one joins on top.
    list.back().online = false;
    list.erase(list.begin() + 1);
    list.push_back(member(301, "Atelier"));
    f.members(list);
    QVERIFY(updates.wait(10000));
    QCOMPARE(updates.count(), 1);
    auto* rows = f.page.members_list()->layout();
    QCOMPARE(rows->count(), 300);
    const auto row = [&](int i) { return static_cast<DeviceRow*>(rows->itemAt(i)->widget()); };
    QCOMPARE(row(0)->title_label()->text(), QString("Atelier"));
    QVERIFY(!row(0)->divider());
    QCOMPARE(row(1)->title_label()->text(), QString("Desk 0002"));
    QVERIFY(row(1)->divider());
    QCOMPARE(row(299)->title_label()->text(), QString("Desk 0300"));
    QCOMPARE(row(299)->status_label()->text(), QString("Offline"));
    QVERIFY(!f.page.member_row("node-1"));
  }

  void an_overlong_name_is_shown_cut_and_a_countdown_changes_only_its_text() {
    HandFed f;
    const std::string huge(4'000'000, 'x');
    const QString shown = QString(63, 'x') + QString::fromUtf8("…");
    f.members({member(0, "This PC"), member(1, huge)});
    QVERIFY(f.page.member_row("node-1"));
    QCOMPARE(f.page.member_row("node-1")->title_label()->text(), shown);

    f.store.apply(kit::node_event::JoinRequests{asking(huge, 100)});
    f.page.update_from_store();
    QCOMPARE(f.page.request_cards().size(), 1u);
    NoticeCard* card = f.page.request_cards().front().first;
    QCOMPARE(card->title_label()->text(), shown + " wants to join your group");
    QCOMPARE(card->countdown_label()->text(), QString("Time left 1:40"));
    // The Node sends its list again a second later: the same card, only its countdown moved.
    QSignalSpy updates(&f.page, &GroupView::updated);
    f.store.apply(kit::node_event::JoinRequests{asking(huge, 99)});
    f.page.update_from_store();
    QCOMPARE(updates.count(), 1);
    QCOMPARE(f.page.request_cards().front().first, card);
    QCOMPARE(card->countdown_label()->text(), QString("Time left 1:39"));
  }

  void real_join_request_approved_after_unlock() {
    Fixture f(false);
    QVERIFY(f.node.start());
    QVERIFY(f.connected());
    QVERIFY(QTest::qWaitFor(
        [&] {
          const auto s = f.store->slices().status;
          return s && s->mesh_running && s->listen_address;
        },
        20000));
    const std::string address = *f.store->slices().status->listen_address;
    QVERIFY(!f.store->is_elevated());
    // This PC's card shows what the other Node must type: the address it listens on, with the
    // port.
    QVERIFY(QTest::qWaitFor(
        [&] {
          for (auto* l : f.page->this_pc_card()->findChildren<QLabel*>("address"))
            if (l->text() == QString::fromStdString(address) && l->isVisibleTo(f.window.get()))
              return true;
          return false;
        },
        5000));

    // A second real Node asks to join this one over its own pipe.
    ConsoleNode other("desk-2");
    QVERIFY(other.start());
    kit::NodeStore asking(f.io.get_executor(), other.socket().toStdString(),
                          std::chrono::milliseconds(200));
    auto loop = base::async::spawn(f.io, "group_test", [&] { return asking.run_async(); });
    QVERIFY(QTest::qWaitFor(
        [&] {
          const auto s = asking.slices().status;
          return asking.link() == kit::NodeLink::Connected && s && s->mesh_running;
        },
        20000));
    auto asking_lock = kit::store_elevation(
        asking,
        kit::session_launcher(other.socket().toStdString(), true, testing::elevation_system()));
    std::atomic<bool> sent{false};
    std::optional<kit::IpcFailure> send_failure;
    auto joining = base::async::spawn(f.io, "group_test", [&]() -> asio::awaitable<void> {
      auto running = asking_lock->run_protected_async(
          [] { return true; }, "JoinMesh",
          [&]() -> asio::awaitable<std::optional<kit::IpcFailure>> {
            auto sending = asking.join_mesh_async(address);
            co_return co_await std::move(sending);
          },
          std::nullopt);
      send_failure = co_await std::move(running);
      sent = true;
    });
    QVERIFY(QTest::qWaitFor([&] { return sent.load(); }, 20000));
    QVERIFY2(!send_failure, send_failure ? send_failure->detail.value_or("").c_str() : "");

    // Its request shows here with the code and fingerprint; Approve, after the unlock, joins it.
    QVERIFY(QTest::qWaitFor([&] { return !f.page->request_cards().empty(); }, 20000));
    auto [card, request] = f.page->request_cards().front();
    QCOMPARE(
        card->title_label()->text(),
        QString::fromStdString(request.display_name.value_or("")) + " wants to join your group");
    QVERIFY(card->lock_mark()->shown());
    // While it waits the Node sends the list again each second: the card stays the same widget.
    QSignalSpy updates(f.page, &GroupView::updated);
    QVERIFY(updates.wait(5000));
    QCOMPARE(f.page->request_cards().size(), 1u);
    QCOMPARE(f.page->request_cards().front().first, card);
    QVERIFY(QTest::qWaitFor([&] { return card->primary_button()->isEnabled(); }, 3000));
    card->primary_button()->click();
    QVERIFY(QTest::qWaitFor([&] { return f.store->is_elevated(); }, 15000));
    QVERIFY(QTest::qWaitFor([&] { return member_count(*f.store) == 2; }, 20000));
    QVERIFY(QTest::qWaitFor([&] { return f.page->request_cards().empty(); }, 10000));
    QVERIFY(QTest::qWaitFor([&] { return f.page->members_section()->isVisible(); }, 5000));
    QCOMPARE(f.page->members_list()->layout()->count(), 1);

    loop.abort();
    joining.abort();
    while (!loop.finished() || !joining.finished()) QTest::qWait(5);
  }
};

std::unique_ptr<QObject> make_group_test() { return std::make_unique<GroupTest>(); }

}  // namespace quillmere::configurator

#include "group_test.moc"
