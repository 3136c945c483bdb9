// The Group page against a real console Node while 40 other console Nodes ask to join it at once:
// the Node keeps 32 requests waiting and refuses the rest at once with its reason, and the page
// shows the 32 cards and keeps showing them while the Node sends the list again each second.

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "group_view.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/configurator/main_window.hpp"
#include "quillmere/configurator_kit/store.hpp"
#include "store_fixture.hpp"

namespace quillmere::configurator {
namespace {

namespace kit = configurator_kit;
using testing::ConsoleNode;

constexpr int asking_nodes = 40;
constexpr std::size_t waiting_at_most = 32;

// One Node asking to join: its console Node, a store on its pipe, and the JoinMesh it sends once
// its session is unlocked (the console Node runs as this user, so the unlock is in-process).
struct Asker {
  ConsoleNode node;
  std::unique_ptr<kit::NodeStore> store;
  base::async::Task loop;
  base::async::Task joining;
  std::unique_ptr<kit::SessionElevation> lock;
  std::atomic<bool> sent{false};
  std::optional<kit::IpcFailure> send_failure;

  explicit Asker(int i) : node(QString("asker-%1").arg(i)) {}
  std::optional<kit::JoinStatus> join() const {
    const auto status = store->slices().status;
    return status ? status->join : std::nullopt;
  }
  bool answered() const {
    if (!sent) return false;
    const auto j = join();
    return send_failure || (j && j->kind == kit::JoinKind::Waiting);
  }
};

// The asking Nodes. Their stores and tasks run on the window fixture's io_context, so they end and
// go while it still runs: declared after the fixture, they are destroyed before it, and first
// every task is aborted and awaited, since a coroutine still running would use its store.
struct Askers {
  std::vector<std::unique_ptr<Asker>> all;
  Askers() = default;
  Askers(const Askers&) = delete;
  Askers& operator=(const Askers&) = delete;
  ~Askers() {
    for (auto& a : all)
      for (base::async::Task* task : {&a->loop, &a->joining})
        if (task->valid()) task->abort();
    for (auto& a : all)
      for (base::async::Task* task : {&a->loop, &a->joining})
        while (task->valid() && !task->finished()) QTest::qWait(5);
  }
};

// A window with its Group page over a store on a console Node's socket.
struct Fixture : testing::GroupWindowFixture {
  Fixture() : GroupWindowFixture(testing::NodeKind::Console) {}
};

class JoinFloodTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void forty_nodes_ask_at_once() {
    Fixture f;
    Askers asking;
    auto& askers = asking.all;
    QVERIFY(f.node.start());
    QVERIFY(QTest::qWaitFor(
        [&] {
          const auto s = f.store->slices().status;
          return f.store->link() == kit::NodeLink::Connected && s && s->mesh_running &&
                 s->listen_address;
        },
        20000));
    const std::string address = *f.store->slices().status->listen_address;

    for (int i = 0; i < asking_nodes; ++i) askers.push_back(std::make_unique<Asker>(i));
    for (auto& a : askers) QVERIFY(a->node.start());
    for (auto& a : askers) {
      a->store = std::make_unique<kit::NodeStore>(
          f.io.get_executor(), a->node.socket().toStdString(), std::chrono::milliseconds(200));
      kit::NodeStore* store = a->store.get();
      a->loop = base::async::spawn(f.io, "join_flood_test", [store] { return store->run_async(); });
      a->lock = kit::store_elevation(
          *store,
          kit::session_launcher(a->node.socket().toStdString(), true, testing::elevation_system()));
    }
    QVERIFY(QTest::qWaitFor(
        [&] {
          for (auto& a : askers) {
            const auto s = a->store->slices().status;
            if (a->store->link() != kit::NodeLink::Connected || !s || !s->mesh_running)
              return false;
          }
          return true;
        },
        60000));

    for (auto& a : askers) {
      Asker* asker = a.get();
      a->joining =
          base::async::spawn(f.io, "join_flood_test", [asker, address]() -> asio::awaitable<void> {
            auto running = asker->lock->run_protected_async(
                [] { return true; }, "JoinMesh",
                [asker, address]() -> asio::awaitable<std::optional<kit::IpcFailure>> {
                  auto sending = asker->store->join_mesh_async(address);
                  co_return co_await std::move(sending);
                },
                std::nullopt);
            asker->send_failure = co_await std::move(running);
            asker->sent = true;
          });
    }
    QVERIFY(QTest::qWaitFor(
        [&] {
          for (auto& a : askers)
            if (!a->answered()) return false;
          return true;
        },
        60000));
    // A refused request is the JoinMesh's own answer; an accepted one waits for the member.
    std::size_t waiting = 0;
    std::size_t refused = 0;
    for (auto& a : askers) {
      if (a->send_failure) {
        QCOMPARE(QString::fromStdString(a->send_failure->detail.value_or("")),
                 QString("Too many requests are waiting; try again later"));
        ++refused;
      } else {
        QCOMPARE(a->join()->kind, kit::JoinKind::Waiting);
        ++waiting;
      }
    }
    QCOMPARE(waiting, waiting_at_most);
    QCOMPARE(refused, asking_nodes - waiting_at_most);

    // The page shows the 32 and keeps up while the Node sends the list again each second.
    QVERIFY(
        QTest::qWaitFor([&] { return f.page->request_cards().size() == waiting_at_most; }, 20000));
    QSignalSpy updates(f.page, &GroupView::updated);
    QVERIFY(QTest::qWaitFor([&] { return updates.count() >= 2; }, 10000));
    QCOMPARE(f.page->request_cards().size(), waiting_at_most);
  }
};

}  // namespace

std::unique_ptr<QObject> make_join_flood_test() { return std::make_unique<JoinFloodTest>(); }

}  // namespace quillmere::configurator

#include "join_flood_test.moc"
