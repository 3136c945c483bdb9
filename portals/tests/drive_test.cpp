#include "quillmere/portals/drive.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <set>

#include "portal_fixtures.hpp"
#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/package/declaration.hpp"
#include "quillmere/platform/mock_desktop.hpp"
#include "quillmere/transport/streams.hpp"
#include "quillmere/transport/testing/memory_transport.hpp"
#include "trace.hpp"

namespace quillmere::portals {
namespace {

using namespace std::chrono_literals;
using protocol::portal_messages::CrossingStrip;
using protocol::portal_messages::PortalFailure;
using testing::screen;

// Draws go to a MockDesktop's recorder; `slow_once` makes one Draw take that long.
class TimedOutput final : public platform::PortalOutput {
 public:
  explicit TimedOutput(std::shared_ptr<platform::PortalOutput> inner) : inner_(std::move(inner)) {}
  void program(const PortalProgram& p) override { inner_->program(p); }
  void draw(const std::vector<PortalLayer>& layers) override {
    times.push_back(base::clock::Clock::now());
    inner_->draw(layers);
    if (auto d = std::exchange(slow_once, std::nullopt)) {
      asio::io_context elsewhere;  // moves the clock without running the drive task's handlers
      base::clock::advance(elsewhere, *d);
    }
  }
  std::vector<PortalFailure> take_failures() override { return inner_->take_failures(); }
  void crossings(const std::vector<CrossingStrip>& s) override { inner_->crossings(s); }

  std::vector<TimePoint> times;
  std::optional<Duration> slow_once;

 private:
  std::shared_ptr<platform::PortalOutput> inner_;
};

// One Node's Portal side: its state, its drive task and the desktop that records its drawing.
struct PortalNode {
  PortalNode(std::string id, std::shared_ptr<SharedCatalogue> catalogue, asio::io_context& io)
      : io(io),
        output(std::make_shared<TimedOutput>(desktop.start()->portal_output)),
        state(std::make_shared<PortalState>(std::move(id), std::move(catalogue), output)),
        task(spawn_drive_task(io.get_executor(), state, output)) {}
  // The drive task ends here: a coroutine left waiting when the io_context goes would keep the
  // io_context's destructor waiting on Windows.
  ~PortalNode() {
    task.abort();
    base::clock::run_ready(io);
    EXPECT_TRUE(task.finished());
  }

  std::size_t stored() {
    return state->with_screens([](ScreenPortals& s) { return s.size(); });
  }

  asio::io_context& io;
  platform::MockDesktop desktop;
  std::shared_ptr<TimedOutput> output;
  std::shared_ptr<PortalState> state;
  base::async::Task task;
};

class DriveTest : public ::testing::Test {
 protected:
  base::clock::VirtualTime virtual_time_;
  asio::io_context io_;
  testing::PortalFolder folder_;
  std::shared_ptr<SharedCatalogue> catalogue_ = folder_.catalogue();
  domain::Topology topology_{
      1, {screen("a1", "a", 0, 0, 600, 400), screen("b1", "b", 600, 0, 600, 400)}};

  void start(PortalState& state, std::uint64_t id) {
    protocol::messages::AttemptStart start{id, "a1", "b1", {}};
    start.look->portal = "aurora";
    start.look->window = package::builtin_window();
    drive::apply_portal_message(state, topology_, "a", protocol::messages::PeerMessage{start},
                                base::clock::Clock::now());
  }
  void remove(PortalState& state, std::uint64_t id) {
    drive::apply_portal_message(state, topology_, "a",
                                protocol::messages::PeerMessage{protocol::messages::AttemptEnd{id}},
                                base::clock::Clock::now());
  }
  // Milliseconds since the start of virtual time of each Draw.
  static std::vector<long> at_ms(const TimedOutput& output) {
    std::vector<long> out;
    for (TimePoint t : output.times) {
      out.push_back(static_cast<long>((t - base::clock::VirtualTime::origin) / 1ms));
    }
    return out;
  }
};

TEST_F(DriveTest, DrawsEvery16msWhileAttemptsLiveAndEndsWithOneEmptyDraw) {
  PortalNode a("a", catalogue_, io_);
  base::clock::advance(io_, 100ms);
  EXPECT_TRUE(a.output->times.empty());

  start(*a.state, 1);
  base::clock::advance(io_, 40ms);
  EXPECT_EQ(at_ms(*a.output), (std::vector<long>{100, 116, 132}));
  // The start prepared the Portal's program.
  ASSERT_FALSE(a.desktop.programs().empty());
  EXPECT_EQ(a.desktop.programs().front().key, "aurora");

  remove(*a.state, 1);
  base::clock::advance(io_, 100ms);
  EXPECT_EQ(at_ms(*a.output), (std::vector<long>{100, 116, 132, 148}));
  EXPECT_TRUE(a.desktop.drawings().back().empty());

  // A later start runs it again, its first Draw at once.
  start(*a.state, 2);
  base::clock::run_ready(io_);
  EXPECT_EQ(at_ms(*a.output).back(), 240);
}

TEST_F(DriveTest, ASlowTickCausesNoBurstOfCatchUpTicks) {
  PortalNode a("a", catalogue_, io_);
  start(*a.state, 1);
  base::clock::run_ready(io_);
  a.output->slow_once = 50ms;
  base::clock::advance(io_, 100ms);
  // The tick at 16 ms took until 66 ms: those at 32, 48 and 64 ms are skipped.
  EXPECT_EQ(at_ms(*a.output), (std::vector<long>{0, 16, 80, 96}));
}

// Links two Nodes' Portal sides over the in-memory transport: A's messages for B travel as Mesh
// messages on one stream and are applied on B as decided by A.
class LinkedNodes {
 public:
  LinkedNodes(asio::io_context& io, PortalNode& b, const domain::Topology& topology) : io_(io) {
    auto [sender, receiver] = base::async::channel<protocol::messages::PeerMessage>();
    to_b_.emplace(std::move(sender));
    auto a_end =
        *network_.bind(transport::NodeIdentity{}, base::SocketAddr::v4({127, 0, 0, 1}, 9001));
    auto b_end =
        *network_.bind(transport::NodeIdentity{}, base::SocketAddr::v4({127, 0, 0, 1}, 9002));
    tasks_.push_back(base::async::spawn(
        io, "test::writer",
        [a_end, b_end, receiver = std::move(receiver)]() mutable -> asio::awaitable<void> {
          auto connection = co_await a_end->connect(b_end->local_address());
          auto stream = co_await (*connection)->open_uni();
          while (auto message = co_await receiver.recv()) {
            co_await transport::streams::write_message(**stream, *message);
          }
        }));
    tasks_.push_back(
        base::async::spawn(io, "test::reader", [b_end, &b, &topology]() -> asio::awaitable<void> {
          auto connection = co_await b_end->accept();
          auto stream = co_await (**connection).accept_uni();
          while (auto message = co_await transport::streams::read_message(**stream)) {
            drive::apply_portal_message(*b.state, topology, "a", *message,
                                        base::clock::Clock::now());
          }
        }));
  }
  // Both tasks end here, as in ~PortalNode.
  ~LinkedNodes() {
    for (auto& t : tasks_) t.abort();
    base::clock::run_ready(io_);
    for (auto& t : tasks_) EXPECT_TRUE(t.finished());
  }

  drive::SendToNode send() {
    return [this](const std::string& node, const protocol::messages::PeerMessage& message) {
      EXPECT_EQ(node, "b");
      (void)to_b_->send(message);
    };
  }

 private:
  asio::io_context& io_;
  transport::testing::MemoryNetwork network_;
  std::optional<base::async::Sender<protocol::messages::PeerMessage>> to_b_;
  std::vector<base::async::Task> tasks_;
};

TEST_F(DriveTest, ATraceOnOneNodeDrawsBothHalvesOnTwoNodes) {
  PortalNode a("a", catalogue_, io_);
  PortalNode b("b", catalogue_, io_);
  LinkedNodes link(io_, b, topology_);
  const drive::SendToNode send = link.send();

  testing::Trace t(topology_.screens);
  t.scale = {2, 2};
  const auto step = [&](auto&& move) {
    base::clock::advance(io_, 8ms);
    t.now = base::clock::Clock::now();
    move();
    drive::route_portal_update(*a.state, send, t.topology, t.last, t.now);
    base::clock::run_ready(io_);
  };
  t.place("a1", 430, 200);
  t.toward = "b1";
  while (t.x + 8 < 600) step([&] { t.move(8, 0, 0ms); });
  step([&] { t.hop("b1", {600, 200}, {600, 200}, 8, 0, 0ms); });
  ASSERT_EQ(b.stored(), 1u);
  for (int i = 0; i < 10; ++i) step([&] { t.move(8, 0, 0ms); });
  // The pointer rests: the recede ends, and once the flash has played the decision removes it.
  for (int i = 0; i < 80 && !t.decide.attempts().empty(); ++i) {
    step([&] { t.take(t.decide.idle(t.now)); });
  }
  ASSERT_TRUE(t.decide.attempts().empty());
  base::clock::advance(io_, 200ms);

  const auto drawn_on = [](const platform::MockDesktop& desktop) {
    std::set<std::pair<std::string, bool>> sides;
    for (const auto& draw : desktop.drawings()) {
      for (const auto& layer : draw) sides.insert({layer.screen.id, layer.incoming});
    }
    return sides;
  };
  EXPECT_EQ(drawn_on(a.desktop), (std::set<std::pair<std::string, bool>>{{"a1", false}}));
  EXPECT_EQ(drawn_on(b.desktop), (std::set<std::pair<std::string, bool>>{{"b1", true}}));
  EXPECT_EQ(a.stored(), 0u);
  EXPECT_EQ(b.stored(), 0u);
  // Each ended with exactly one empty Draw and has stopped.
  for (PortalNode* node : {&a, &b}) {
    const auto drawings = node->desktop.drawings();
    ASSERT_GE(drawings.size(), 2u);
    EXPECT_TRUE(drawings.back().empty());
    EXPECT_FALSE(drawings[drawings.size() - 2].empty());
  }
  const std::size_t drawn = a.output->times.size() + b.output->times.size();
  base::clock::advance(io_, 100ms);
  EXPECT_EQ(a.output->times.size() + b.output->times.size(), drawn);
}

// An attempt between two Screens of this Node is applied here once and sent nowhere.
TEST_F(DriveTest, AttemptsOfOneNodeStayOnIt) {
  PortalState a("a", catalogue_, std::make_shared<platform::NoopPortalOutput>());
  domain::Topology both{1,
                        {screen("a1", "a", 0, 0, 600, 400), screen("a2", "a", 600, 0, 600, 400)}};
  std::vector<std::string> sent;
  const drive::SendToNode send = [&](const std::string& node,
                                     const protocol::messages::PeerMessage&) {
    sent.push_back(node);
  };
  protocol::messages::AttemptStart start{1, "a1", "a2", {}};
  const AttemptEvents events = {
      {"a", "a", start}, {"a", "a", protocol::messages::AttemptEnd{1}}, {"a", "a", start}};
  drive::route_portal_update(a, send, both, events, base::clock::Clock::now());
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(a.with_screens([](ScreenPortals& s) { return s.size(); }), 1u);

  // Toward another Node's Screen: applied here and sent once.
  drive::route_portal_update(a, send, topology_,
                             {{"a", "b", protocol::messages::AttemptStart{2, "a1", "b1", {}}}},
                             base::clock::Clock::now());
  EXPECT_EQ(sent, std::vector<std::string>{"b"});
  EXPECT_EQ(a.with_screens([](ScreenPortals& s) { return s.size(); }), 2u);
}

}  // namespace
}  // namespace quillmere::portals
