// The store against a real console Node started by the test: its own data folder, socket and
// loopback port.

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <thread>

#include "fake_service.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/json_read.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/configurator_kit/arrangement_editor.hpp"
#include "quillmere/configurator_kit/portal_picker_model.hpp"
#include "quillmere/configurator_kit/store.hpp"
#include "quillmere/package_testing/fixtures.hpp"
#include "quillmere/service_testing/core_process.hpp"

namespace quillmere::configurator_kit {
namespace {

using namespace std::chrono_literals;
using service::testing::ConsoleNode;
using service::testing::CoreProcess;
using testing::start;

// A UDP port of the loopback address that nothing uses right now.
std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::vector<std::string> quiet(std::vector<std::string> env) {
  for (auto& e : env)
    if (e.starts_with("SPDLOG_LEVEL=")) e = "SPDLOG_LEVEL=warn";
  return env;
}

std::string detail(const std::optional<IpcFailure>& f) {
  return f ? f->code.value_or("") + ": " + f->detail.value_or("") : "none";
}

// A console Node and a store on its socket with the retry delay of the main window.
struct RealNode {
  base::testing::TempFolder root;
  ConsoleNode node{root.path(), "kit"};
  std::optional<CoreProcess> process;
  base::testing::ThreadPool pool{2};
  NodeStore store{pool.io.get_executor(), node.socket.string(), 1s};
  base::async::Task loop;
  std::mutex states_mutex;
  std::vector<ConnectionState> states;

  RealNode() {
    node.configure("kit-node", unused_port());
    store.add_changed([this] {
      std::lock_guard lock(states_mutex);
      const ConnectionState now = store.state();
      if (states.empty() || states.back() != now) states.push_back(now);
    });
  }
  ~RealNode() {
    if (loop.valid()) {
      loop.abort();
      pool.run(loop.join());
    }
    stop_node();
  }
  void start_node() {
    process.emplace(std::vector<std::string>{}, quiet(node.environment()));
    ASSERT_TRUE(process->wait_for_error_text(node.banner(), 20s)) << process->error();
  }
  void stop_node() {
    if (!process) return;
    process->signal(SIGINT);
    EXPECT_EQ(process->wait_exit(10s), 0) << process->error();
    process.reset();
  }
  void run() {
    loop = base::async::spawn(pool.io.get_executor(), "quillmere::configurator_kit::store",
                              [this] { return store.run_async(); });
  }
  std::vector<ConnectionState> seen() {
    std::lock_guard lock(states_mutex);
    return states;
  }
  // Unlocks the store's connection as an administrator does: the store's connection asks for a
  // nonce, a second connection grants it.
  void elevate() {
    auto connection = store.connection();
    ASSERT_TRUE(connection);
    auto asked = pool.run(connection->request_async("RequestElevation", std::nullopt));
    ASSERT_TRUE(asked && asked->type == "ElevationNonce" && asked->data);
    const std::string nonce = *asked->data->as_string();
    auto granting = pool.run(NodeConnection::connect_async(node.socket.string(), {}));
    ASSERT_TRUE(granting.has_value());
    auto granted = pool.run((*granting)->request_async("GrantElevation", Requests::text(nonce)));
    ASSERT_TRUE(granted && granted->is_ok());
    pool.run((*granting)->dispose_async());
    ASSERT_TRUE(eventually([&] { return store.is_elevated(); }));
  }
};

TEST(RealNode, SubscribesSeesEverySliceAndRunsEveryCommand) {
  RealNode r;
  r.start_node();
  r.run();
  ASSERT_TRUE(eventually([&] { return r.store.state() == ConnectionState::Connected; }));
  ASSERT_TRUE(eventually([&] {
    const NodeSlices s = r.store.slices();
    return s.status && s.members && s.discovered && s.join_requests && s.mesh_settings &&
           s.node_config && s.network_access && s.portal_catalogue && r.store.topology();
  }));
  const NodeSlices first = r.store.slices();
  EXPECT_EQ(first.status->node_id, "kit-node");
  ASSERT_EQ(first.members->size(), 1u);
  EXPECT_TRUE(first.members->items()[0].this_node);
  EXPECT_EQ(first.node_config->node_id, "kit-node");
  EXPECT_FALSE(r.store.is_elevated());
  // The summary is made from the same link and slices, and counts this PC as the one member.
  const StatusOverview overview = r.store.overview();
  EXPECT_EQ(overview, StatusOverview::from(NodeLink::Connected, first));
  EXPECT_EQ(overview.devices_online, std::make_pair(1, 1));
  EXPECT_NE(overview.chip, StatusChip::Pending);
  r.elevate();

  NodeStore& st = r.store;
  const auto topology = st.topology();
  const std::string screen =
      topology->screens.size() > 0 ? topology->screens.items()[0].screen->id.value_or("") : "none";
  const PayloadWriter set_random = [](base::json::JsonWriter& w) {
    w.begin_object();
    w.key("type");
    w.string("SetRandom");
    w.key("data");
    w.boolean(true);
    w.end_object();
  };
  const std::uint16_t port = unused_port();
  // Each command and the answer this Node gives it: the service's own failures pass through
  // unchanged.
  struct Case {
    const char* name;
    std::function<asio::awaitable<std::optional<IpcFailure>>()> op;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"arrange", [&] { return st.arrange_screen_async(screen, 10, 20); },
       "other: System display editing is unavailable"},
      {"move", [&] { return st.move_node_async("kit-node", 5, 5); }, "none"},
      {"resize", [&] { return st.resize_screen_async(screen, 0, 0, 500, 300); },
       "other: The Screen has no display to take its proportions from"},
      {"reset size", [&] { return st.reset_screen_size_async(screen); }, "none"},
      {"preview none", [&] { return st.set_crossing_preview_async(std::nullopt); }, "none"},
      {"forget unknown", [&] { return st.forget_screen_async("no-screen"); },
       "screen_not_found: The Screen is no longer in the Topology"},
      {"stop", [&] { return st.stop_mesh_async(); }, "none"},
      {"start", [&] { return st.start_mesh_async(); }, "none"},
      {"approve unknown", [&] { return st.approve_join_async(999); },
       "join_request_ended: The join request expired or was withdrawn"},
      {"reject unknown", [&] { return st.reject_join_async(999); },
       "join_request_ended: The join request expired or was withdrawn"},
      {"cancel join", [&] { return st.cancel_join_async(); }, "none"},
      {"join discovered unknown", [&] { return st.join_discovered_node_async("nobody"); },
       "discovery_lost: nobody is no longer visible on the LAN"},
      {"join mesh", [&] { return st.join_mesh_async("127.0.0.1:1"); },
       "join_unreachable: Could not reach 127.0.0.1:1: transport: timed out"},
      {"remove member unknown", [&] { return st.remove_member_async("nobody"); },
       "removal_failed: nobody is not a member of this Mesh"},
      {"choice", [&] { return st.set_portal_choice_async(PortalChoiceMode::RandomAll, "nope"); },
       "none"},
      {"favourite", [&] { return st.set_favourite_async("nope", true); }, "none"},
      {"palettes", [&] { return st.edit_palettes_async("nope", set_random); },
       "other: This Node has no usable package for the Portal \"nope\""},
      {"style",
       [&] {
         return st.set_portal_style_async("nope", {{"a", 1}});
       },
       "other: This Node has no usable package for the Portal \"nope\""},
      {"reset style", [&] { return st.reset_portal_style_async("nope"); }, "none"},
      {"reload", [&] { return st.reload_portals_async(); }, "none"},
      {"hop", [&] { return st.set_hop_settings_async(2.5, {}, {}, {}, {}); }, "none"},
      {"clipboard", [&] { return st.set_clipboard_sharing_async(false, {}); }, "none"},
      {"network access", [&] { return st.set_network_access_async(true, {}); },
       "unsupported: This Node does not manage the firewall"},
      {"lan discovery", [&] { return st.set_lan_discovery_async(false); }, "none"},
      {"crash reporting", [&] { return st.set_crash_reporting_async(true); }, "none"},
      {"chord",
       [&] {
         return st.set_layout_toggle_override_async(Chord{32, 3});
       },
       "none"},
      {"listen", [&] { return st.set_listen_address_async("127.0.0.1:" + std::to_string(port)); },
       "none"},
  };
  for (const Case& c : cases) {
    auto result = start(r.pool.io, c.op()).get();
    EXPECT_EQ(detail(result), c.answer) << c.name;
  }
  // The changes came back as events.
  ASSERT_TRUE(eventually([&] {
    const NodeSlices s = st.slices();
    return s.mesh_settings->hop_speed == 2.5 &&
           s.node_config->bind == "127.0.0.1:" + std::to_string(port);
  }));
  const NodeSlices now = st.slices();
  EXPECT_FALSE(now.mesh_settings->clipboard->relay);
  EXPECT_FALSE(now.node_config->mdns_enabled);
  EXPECT_EQ(now.node_config->crash_reporting, CrashReportingConsent::On);
  ASSERT_TRUE(now.node_config->layout_toggle && now.node_config->layout_toggle->override_chord);
  EXPECT_EQ(now.node_config->layout_toggle->override_chord->key, 32);
  // The same address again sends nothing and succeeds.
  EXPECT_EQ(detail(r.pool.run(st.set_listen_address_async("127.0.0.1:" + std::to_string(port)))),
            "none");
  EXPECT_EQ(detail(r.pool.run(st.set_layout_toggle_override_async(std::nullopt))), "none");
  auto program = r.pool.run(st.get_portal_program_async("nope"));
  EXPECT_FALSE(program.program);
  EXPECT_EQ(detail(program.failure), "portal_not_found: No local package has this Portal key");
  EXPECT_EQ(detail(r.pool.run(st.leave_mesh_async())), "none");
  EXPECT_EQ(detail(r.pool.run(st.remove_node_async())), "none");
  EXPECT_EQ(st.state(), ConnectionState::Connected);
}

// The editor's store over the Node store, with the canvas commands it forwards recorded.
struct RecordingNodeArrangementStore : NodeArrangementStore {
  using NodeArrangementStore::NodeArrangementStore;
  std::mutex sent_mutex;
  std::vector<ArrangementRequest> sent_requests;

  std::vector<ArrangementRequest> sent() {
    std::lock_guard lock(sent_mutex);
    return sent_requests;
  }
  void record(ArrangementRequest r) {
    std::lock_guard lock(sent_mutex);
    sent_requests.push_back(std::move(r));
  }
  asio::awaitable<std::optional<IpcFailure>> arrange_screen_async(ipc::ScreenMove r) override {
    record(r);
    return NodeArrangementStore::arrange_screen_async(std::move(r));
  }
  asio::awaitable<std::optional<IpcFailure>> move_node_async(ipc::request::MoveNode r) override {
    record(r);
    return NodeArrangementStore::move_node_async(std::move(r));
  }
  asio::awaitable<std::optional<IpcFailure>> resize_screen_async(ipc::ScreenResize r) override {
    record(r);
    return NodeArrangementStore::resize_screen_async(std::move(r));
  }
};

const Screen* screen_of(const ConfiguratorTopology& topology, const std::string& node) {
  for (const auto& cs : topology.screens.items())
    if (cs.screen && cs.screen->node_id == node) return &*cs.screen;
  return nullptr;
}

// A released drag of this Node's frame sends one MoveNode; the Node's Topology then has the
// Screen at its new place, and once it has, the editor shows that Topology and no longer its own
// released position.
TEST(RealNode, FrameDragMovesTheScreenInTheNodesTopology) {
  RealNode r;
  r.start_node();
  r.run();
  ASSERT_TRUE(eventually([&] {
    auto t = r.store.topology();
    return r.store.state() == ConnectionState::Connected && t && screen_of(*t, "kit-node") &&
           r.store.slices().members;
  }));
  const ConfiguratorTopology before = *r.store.topology();
  const Screen start = *screen_of(before, "kit-node");
  const std::string id = start.id.value_or("");

  RecordingNodeArrangementStore store(r.store);
  ArrangementEditor editor(store, r.pool.io.get_executor());
  ASSERT_TRUE(editor.layout() && editor.layout()->device("kit-node"));
  // The page's frame press, pointer moves and release.
  editor.begin(DragSubject{"kit-node", {}});
  editor.move(6, -2, 1, std::nullopt);
  editor.move(12.5, -7.25, 1, std::nullopt);
  ASSERT_EQ(editor.layout()->screen(id)->screen.x, start.x + 12.5);
  r.pool.run(editor.end_async());
  EXPECT_EQ(detail(editor.failure()), "none");
  EXPECT_EQ(store.sent(),
            (std::vector<ArrangementRequest>{ipc::request::MoveNode{"kit-node", {12.5, -7.25}}}));

  ASSERT_TRUE(eventually([&] { return r.store.topology()->revision != before.revision; }));
  const Screen moved = *screen_of(*r.store.topology(), "kit-node");
  EXPECT_DOUBLE_EQ(moved.x, start.x + 12.5);
  EXPECT_DOUBLE_EQ(moved.y, start.y - 7.25);
  // The released delta is not applied again on top of the Topology that already has it, and the
  // settle lets the released drag go.
  const auto shown = editor.layout()->screen(id)->screen;
  EXPECT_DOUBLE_EQ(shown.x, moved.x);
  EXPECT_DOUBLE_EQ(shown.y, moved.y);
  EXPECT_TRUE(eventually([&] { return !editor.released(); }, 3s));
  EXPECT_EQ(store.sent().size(), 1u);
}

// The store waits for a Node that is not there yet, reaches it once it appears, loses it when it
// stops and reaches it again about a second after it is back.
TEST(RealNode, ReconnectsAfterTheNodeRestarts) {
  RealNode r;
  r.run();
  ASSERT_TRUE(eventually([&] { return r.store.state() == ConnectionState::Disconnected; }));
  EXPECT_EQ(r.store.failure(), ConnectionFailure::NodeUnavailable);
  r.start_node();
  auto appeared = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return r.store.state() == ConnectionState::Connected; }));
  EXPECT_LT(std::chrono::steady_clock::now() - appeared, 1500ms);
  ASSERT_TRUE(eventually([&] { return r.store.slices().status.has_value(); }));

  r.stop_node();
  ASSERT_TRUE(eventually([&] { return r.store.state() == ConnectionState::Disconnected; }));
  EXPECT_EQ(r.store.failure(), ConnectionFailure::Lost);
  // What the Node last reported stays shown.
  EXPECT_TRUE(r.store.slices().status.has_value());
  r.start_node();
  appeared = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return r.store.state() == ConnectionState::Connected; }));
  EXPECT_LT(std::chrono::steady_clock::now() - appeared, 1500ms);
  EXPECT_EQ(r.seen(), (std::vector<ConnectionState>{
                          ConnectionState::Disconnected, ConnectionState::Connected,
                          ConnectionState::Disconnected, ConnectionState::Connected}));
  EXPECT_EQ(r.store.failure(), ConnectionFailure::None);
}

// The Portal page's model over the store of a real Node, on a UI thread of its own: the test's
// thread, which runs the model's context while it waits.
struct PortalPage {
  NodePortalStore portals;
  asio::io_context ui;
  PortalPickerModel model{portals, ui.get_executor()};

  explicit PortalPage(NodeStore& store) : portals(store) {}

  template <class Check>
  bool until(Check check, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!check()) {
      if (std::chrono::steady_clock::now() > end) return false;
      ui.restart();
      ui.run_for(2ms);
    }
    return true;
  }
  void run(asio::awaitable<void> op) {
    auto task = base::async::spawn(ui, "test", std::move(op));
    ASSERT_TRUE(until([&] { return task.finished(); }));
  }
  std::optional<PickerPortal> offered(std::string_view key) {
    for (const auto& p : model.picker().portals())
      if (p.key == key) return p;
    return std::nullopt;
  }
  const PortalSettings& settings(std::string_view key) { return model.picker().settings_of(key); }
};

// A package dropped into the Node's folder is offered once the unlocked page reloads the
// Portals; choosing it, a slider and a colour pick change what the Node's catalogue answers,
// and each draft goes once the catalogue shows its value.
TEST(RealNode, PortalPageChangesTheNodesCatalogue) {
  RealNode r;
  r.start_node();
  r.run();
  ASSERT_TRUE(eventually([&] {
    return r.store.state() == ConnectionState::Connected && r.store.slices().portal_catalogue;
  }));
  PortalPage page(r.store);
  EXPECT_TRUE(page.model.can_edit());
  EXPECT_FALSE(page.offered("aurora"));

  std::filesystem::create_directories(r.node.data / "portals");
  package::testing::write_file(r.node.data / "portals" / "aurora.portal",
                               package::testing::windows_package("Aurora", "1.0.0"));
  r.elevate();
  page.run(page.model.reload_async());
  EXPECT_EQ(detail(page.model.failure()), "none");
  EXPECT_FALSE(page.model.reloading());
  ASSERT_TRUE(page.until([&] { return page.offered("aurora").has_value(); }))
      << "skipped: "
      << (page.model.skipped().empty() ? "nothing" : *page.model.skipped()[0].reason);
  const PickerPortal aurora = *page.offered("aurora");
  EXPECT_EQ(aurora.name, "Aurora");
  EXPECT_EQ(aurora.source, PortalPackageSource::User);

  page.run(page.model.choose_async("aurora"));
  EXPECT_EQ(detail(page.model.failure()), "none");
  ASSERT_TRUE(page.until([&] { return page.model.picker().choice().portal == "aurora"; }));
  EXPECT_EQ(page.model.picker().selected()->key, "aurora");

  page.model.drag("aurora", "speed", 7);
  page.run(page.model.commit_style_async("aurora", "speed"));
  page.model.pick(aurora, "Default", "glow", {1, 2, 3});
  EXPECT_EQ(page.model.palettes(aurora)[0].colors, (std::vector<Colour>{{1, 2, 3}}));
  ASSERT_TRUE(page.until([&] {
    const ColourMap* edits = page.settings("aurora").palette_edits.find("Default");
    const double* speed = page.settings("aurora").style.find("speed");
    return edits && edits->find("glow") && *edits->find("glow") == Colour{1, 2, 3} && speed &&
           *speed == 7;
  }));
  EXPECT_EQ(detail(page.model.failure()), "none");
  page.model.settle();
  // No draft left: what shows is the catalogue's own.
  EXPECT_EQ(page.model.palettes(aurora), page.model.picker().palettes(aurora));
  EXPECT_EQ(page.model.look(aurora, false), page.model.look(aurora, true));
  EXPECT_TRUE(page.model.picker().palettes(aurora)[0].edited);
}

}  // namespace
}  // namespace quillmere::configurator_kit
