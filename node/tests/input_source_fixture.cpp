#include "input_source_fixture.hpp"

#include <set>
#include <utility>

#include "quillmere/mesh/testing/connections_support.hpp"
#include "quillmere/node/testing/input_source_access.hpp"

namespace quillmere::node::testing {

using mesh::testing::memory_identity;
using mesh::testing::Peer;

void write_screen(mesh::Replica& replica, const std::string& id, const std::string& node, double x,
                  bool active) {
  domain::Screen s = domain::Screen::new_assumed(node, x, 0);
  s.id = id;
  s.width = 600;
  s.height = 400;
  auto written =
      replica.write_register(replica.lock(), mesh::RegisterKey::screen(id),
                             mesh::RegisterValue::screen(mesh::ScreenEntry{s, active, false, x}));
  ASSERT_TRUE(written) << written.error().text();
}

InputSourceTest::InputSourceTest() {
  replica_ = std::make_shared<mesh::Replica>(
      "a", std::nullopt, 1,
      mesh::testing::members_map({Peer{"a", memory_identity("a"), mesh::testing::local(1), {}},
                                  Peer{"b", memory_identity("b"), mesh::testing::local(2), {}}}));
  write_screen(*replica_, "a-1", "a", 0, true);
  write_screen(*replica_, "b-1", "b", 600, true);
  auto parts = desktop_.start();
  input_ = parts->input;
  links_ = std::make_shared<RecordingLinks>(std::set<std::string, std::less<>>{"b"});
  auto focus = FocusNode::create("a", input_, std::nullopt);
  const domain::Topology topology = replica_->view()->topology;
  state_ = std::make_shared<InputSource>(
      "a", topology, *topology.screen("a-1"), std::move(*focus), Sender{"a", links_, {}}, replica_,
      base::async::Watch<protocol::registers::ClipboardPolicy>({}), status_);
  input_source::set_capture_status(status_, CaptureStatus{platform::Accessibility::Granted, {}});
  base::async::spawn(io_, "capture", [this]() -> asio::awaitable<void> {
    auto capturing = desktop_.capture();
    platform::StartedCapture started = co_await std::move(capturing);
    parts_of(*state_).capture().attach(
        std::shared_ptr<platform::CaptureSession>(std::move(started.session)), nullptr);
  });
  base::clock::run_ready(io_);
}

InputSourceTest::~InputSourceTest() {
  if (task_.valid()) {
    (void)stop_tx_.try_send(std::monostate{});
    base::clock::run_ready(io_);
  }
}

void InputSourceTest::hold_lease(const std::string& focus_node, const std::string& screen, double x,
                                 double y) {
  parts_of(*state_).lease().set_current(Focus{1, "a", focus_node, screen, x, y}, true);
  state_->begin_holding();
  ASSERT_TRUE(state_->holding());
}

void InputSourceTest::start_with_capture(std::shared_ptr<platform::CaptureSession> capture) {
  parts_of(*state_).capture().attach(std::move(capture), nullptr);
  synced_ = base::async::spawn(
      io_, "sync", [this]() -> asio::awaitable<void> { co_await state_->sync_capture_state(); });
  base::clock::run_ready(io_);
  start();
}

void InputSourceTest::start() {
  auto [stop_tx, stop_rx] = base::async::bounded_channel<std::monostate>(1);
  auto [preview_tx, preview_rx] = base::async::channel<PreviewItem>();
  auto [event_tx, event_rx] = base::async::channel<mesh::MeshEvent>();
  auto [local_tx, local_rx] = base::async::bounded_channel<LocalInput>(128);
  stop_tx_ = std::move(stop_tx);
  previews_ = std::move(preview_tx);
  events_ = std::move(event_tx);
  local_ = std::move(local_tx);
  LoopInputs inputs{std::move(stop_rx),    std::move(preview_rx), std::move(event_rx),
                    replica_->subscribe(), std::move(local_rx),   desktop_.watch_state()};
  task_ = base::async::spawn(io_, "test",
                             [this, inputs = std::move(inputs)]() mutable -> asio::awaitable<void> {
                               auto running = input_source::run(state_, std::move(inputs));
                               auto ended = co_await std::move(running);
                               result_ = std::move(ended);
                             });
  base::clock::run_ready(io_);
  links_->take();
}

void InputSourceTest::move_pointer(double dx) {
  platform::captured::Motion motion{domain::Point{0, 0}, domain::Point{dx, 0},
                                    domain::DesktopRect{0, 0, 600, 400}};
  ASSERT_TRUE(local_.try_send(LocalInput{motion, base::clock::Clock::now()}));
}

std::vector<protocol::messages::Pointer> InputSourceTest::pointers_sent() {
  std::vector<protocol::messages::Pointer> out;
  for (auto& sent : links_->take())
    if (const auto* p = sent.message.get_if<protocol::messages::Pointer>()) {
      EXPECT_EQ(sent.to, "b");
      out.push_back(*p);
    }
  return out;
}

}  // namespace quillmere::node::testing
