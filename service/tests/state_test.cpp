#include "quillmere/service/state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "quillmere/base/log.hpp"
#include "quillmere/base/testing/file_modes.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/ipc/responses.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/mesh/testing/connections_support.hpp"
#include "quillmere/node/runtime.hpp"
#include "quillmere/platform/mock_desktop.hpp"
#include "quillmere/portals/catalogue.hpp"
#include "quillmere/service/config.hpp"

namespace quillmere::service {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using mesh::testing::local;

// A service in a temporary data folder whose Node binds on the in-memory network, all in
// virtual time on the test thread.
class ServiceStart : public ::testing::Test {
 protected:
  ServiceStart() {
    config_.node_id = "desk";
    config_.bind = local(4001);
  }
  ~ServiceStart() override {
    for (auto& state : states_) mesh_.run(shutdown(state));
  }

  void write_config() { ASSERT_TRUE(config::save(folder_.path(), config_)); }

  StartOptions options() {
    StartOptions o;
    o.data_dir = folder_.path();
    o.blocking = mesh_.io.get_executor();
    o.bind = [this](asio::any_io_executor, const transport::NodeIdentity& identity,
                    base::SocketAddr at) -> transport::Result<transport::endpoint::BoundEndpoint> {
      ++binds_;
      if (refuse_bind_) return std::unexpected(transport::TransportError::endpoint("refused"));
      auto bound = mesh_.net.bind(identity, at);
      if (!bound) return std::unexpected(bound.error());
      return transport::endpoint::BoundEndpoint{*bound, at};
    };
    return o;
  }

  std::expected<std::shared_ptr<ServiceState>, StartError> start_service() {
    auto wrapped = [](StartOptions o)
        -> asio::awaitable<
            std::optional<std::expected<std::shared_ptr<ServiceState>, StartError>>> {
      auto starting = start(std::move(o));
      auto started = co_await std::move(starting);
      co_return std::move(started);
    };
    auto started = std::move(*mesh_.run(wrapped(options())));
    if (started) states_.push_back(*started);
    return started;
  }

  std::expected<void, std::string> start_again(const std::shared_ptr<ServiceState>& state) {
    auto wrapped = [](std::shared_ptr<ServiceState> s)
        -> asio::awaitable<std::optional<std::expected<void, std::string>>> {
      auto starting = start_node(std::move(s));
      auto started = co_await std::move(starting);
      co_return std::move(started);
    };
    return std::move(*mesh_.run(wrapped(state)));
  }

  bool running(const std::shared_ptr<ServiceState>& state) {
    auto peek = [](std::shared_ptr<ServiceState> s) -> asio::awaitable<bool> {
      auto locking = s->node_slot.lock();
      auto slot = co_await std::move(locking);
      co_return slot->has_value();
    };
    return mesh_.run(peek(state));
  }
  std::optional<std::string> stop_reason(const std::shared_ptr<ServiceState>& state) {
    auto peek = [](std::shared_ptr<ServiceState> s)
        -> asio::awaitable<std::optional<std::optional<std::string>>> {
      auto locking = s->stop_reason.lock();
      auto reason = co_await std::move(locking);
      co_return *reason;
    };
    return *mesh_.run(peek(state));
  }
  domain::LayoutToggleConfig node_layout_toggle(const std::shared_ptr<ServiceState>& state) {
    auto peek = [](std::shared_ptr<ServiceState> s) -> asio::awaitable<domain::LayoutToggleConfig> {
      auto locking = s->node_slot.lock();
      auto slot = co_await std::move(locking);
      co_return *slot ? (*slot)->layout_toggle.get() : domain::LayoutToggleConfig{};
    };
    return mesh_.run(peek(state));
  }
  bool has_update_task(ServiceState& state) {
    return state.update_task.lock().value()->has_value();
  }

  base::log::TestSink sink_;
  mesh::testing::MemoryMesh mesh_;
  base::testing::TempFolder folder_;
  domain::NodeConfig config_;
  int binds_ = 0;
  bool refuse_bind_ = false;
  std::vector<std::shared_ptr<ServiceState>> states_;
};

TEST_F(ServiceStart, StartsTheNodeAndShutsItDownInOrder) {
  write_config();
  auto started = start_service();
  ASSERT_TRUE(started) << started.error().diagnostic();
  auto state = *started;
  EXPECT_TRUE(running(state));
  EXPECT_EQ(stop_reason(state), std::nullopt);
  EXPECT_TRUE(sink_.contains(Level::Info, "quillmere_core::service", "starting the Node"));
  EXPECT_TRUE(sink_.contains(Level::Info, "quillmere_core::mesh::node", "Node listening"));
  EXPECT_TRUE(has_update_task(*state));
  // The effective chord is derived when the state is built; the replica places this Node.
  EXPECT_EQ(node_config(*state).layout_toggle.effective, (domain::Chord{44, 8}));
  // The Node starts with the chords in force.
  EXPECT_EQ(node_layout_toggle(state),
            (domain::LayoutToggleConfig{std::nullopt, domain::Chord{44, 8}}));
  EXPECT_EQ(replica_topology(*state).screens.at(0).node_id, "desk");
  EXPECT_TRUE(fs::exists(folder_.path() / "identity.json"));

  mesh_.run(shutdown(state));
  EXPECT_TRUE(state->shutting_down);
  EXPECT_FALSE(running(state));
  EXPECT_FALSE(has_update_task(*state));
  EXPECT_TRUE(sink_.contains(Level::Info, "quillmere_core::service", "stopping the Node"));
  EXPECT_TRUE(sink_.contains(Level::Info, "quillmere_core::service", "the Node stopped"));
  EXPECT_EQ(start_again(state), std::unexpected(std::string("The Node is shutting down")));
}

TEST_F(ServiceStart, TheMarkerKeepsTheNodeStopped) {
  write_config();
  std::ofstream(folder_.path() / "node-stopped").close();
  auto started = start_service();
  ASSERT_TRUE(started) << started.error().diagnostic();
  EXPECT_FALSE(running(*started));
  EXPECT_EQ(binds_, 0);
  EXPECT_TRUE(sink_.contains(Level::Info, "quillmere_core::service",
                             "the Node stays stopped, as the Configurator left it"));
  EXPECT_TRUE(has_update_task(**started));
  sink_.clear();
  mesh_.run(shutdown(*started));
  EXPECT_FALSE(sink_.contains(Level::Info, "quillmere_core::service", "stopping the Node"));
}

TEST_F(ServiceStart, AFailedNodeLeavesTheServiceRunningWithItsReason) {
  write_config();
  refuse_bind_ = true;
  auto started = start_service();
  ASSERT_TRUE(started) << started.error().diagnostic();
  auto state = *started;
  EXPECT_FALSE(running(state));
  EXPECT_EQ(stop_reason(state), "transport: endpoint: refused");
  EXPECT_TRUE(sink_.contains(Level::Warn, "quillmere_core::service", "the Node failed to start"));
  auto could_not = sink_.find(Level::Warn, "quillmere_core::service", "could not start the Node");
  ASSERT_EQ(could_not.size(), 1u);
  EXPECT_EQ(could_not[0].field("error"), "transport: endpoint: refused");
  EXPECT_TRUE(has_update_task(*state));

  // A later start clears the reason.
  refuse_bind_ = false;
  EXPECT_TRUE(start_again(state));
  EXPECT_TRUE(running(state));
  EXPECT_EQ(stop_reason(state), std::nullopt);

  // A restart stops the running Node first, without the stop's log lines.
  sink_.clear();
  EXPECT_TRUE(start_again(state));
  EXPECT_EQ(binds_, 3);
  EXPECT_TRUE(running(state));
  EXPECT_FALSE(sink_.contains(Level::Info, "quillmere_core::service", "stopping the Node"));
}

TEST_F(ServiceStart, AnUnreadableIdentityKeepsTheOldReason) {
  write_config();
  fs::create_directory(folder_.path() / "identity.json");
  auto started = start_service();
  ASSERT_TRUE(started) << started.error().diagnostic();
  EXPECT_FALSE(running(*started));
  EXPECT_EQ(stop_reason(*started), std::nullopt);
  auto could_not = sink_.find(Level::Warn, "quillmere_core::service", "could not start the Node");
  ASSERT_EQ(could_not.size(), 1u);
  const std::string error = could_not[0].field("error").value_or("");
  EXPECT_EQ(error.rfind("identity: ", 0), 0u) << error;
  EXPECT_NE(error.find("identity.json"), std::string::npos) << error;
  EXPECT_EQ(binds_, 0);
}

#ifndef _WIN32
TEST_F(ServiceStart, PlatformBackendsAreNotPartOfThisBuild) {
  config_.use_platform_backends = true;
  write_config();
  auto started = start_service();
  ASSERT_TRUE(started) << started.error().diagnostic();
  EXPECT_FALSE(running(*started));
  EXPECT_EQ(stop_reason(*started), std::string(texts::no_platform_desktop));
}
#else
// The Windows build's console Node drives the Windows desktop of its own session.
TEST_F(ServiceStart, PlatformBackendsDriveTheWindowsDesktop) {
  config_.use_platform_backends = true;
  write_config();
  auto started = start_service();
  ASSERT_TRUE(started) << started.error().diagnostic();
  EXPECT_TRUE(running(*started));
  EXPECT_EQ(stop_reason(*started), std::nullopt);
  EXPECT_FALSE(
      sink_.contains(Level::Info, "quillmere_core::service", platform::mock_texts::no_back_end));
}
#endif

// The in-memory desktop stands in for a back-end the Node does not have: the Node says so once,
// however often it starts, and its capture reports that it captures nothing.
TEST_F(ServiceStart, WithoutPlatformBackendsTheNodeSaysItCapturesNothing) {
  write_config();
  auto started = start_service();
  ASSERT_TRUE(started) << started.error().diagnostic();
  ASSERT_TRUE(start_again(*started));
  EXPECT_EQ(
      sink_.find(Level::Info, "quillmere_core::service", platform::mock_texts::no_back_end).size(),
      1u);
  auto status_of = [](std::shared_ptr<ServiceState> s)
      -> asio::awaitable<const base::async::Watch<node::InputSourceStatus>*> {
    auto locking = s->node_slot.lock();
    auto slot = co_await std::move(locking);
    co_return &(*slot)->status;
  };
  const auto* watch = mesh_.run(status_of(*started));
  mesh_.run_until([&] { return watch->get().capture != node::CaptureStatus::not_started(); },
                  std::chrono::seconds(10));
  const node::CaptureStatus status = watch->get().capture;
  EXPECT_EQ(status.accessibility, platform::Accessibility::Unknown);
  EXPECT_EQ(status.message, std::string(platform::mock_texts::no_back_end));
}

TEST_F(ServiceStart, OnlyTheConfigurationAndTheReplicaFailTheStart) {
  std::ofstream(folder_.path() / "config.json") << "{}";
  auto bad_config = start_service();
  ASSERT_FALSE(bad_config);
  EXPECT_EQ(bad_config.error().kind, StartError::Kind::Config);
  EXPECT_EQ(bad_config.error().text(), "missing field `node_id` at line 1 column 2");
  EXPECT_EQ(bad_config.error().diagnostic(),
            "config: missing field `node_id` at line 1 column 2 (" +
                (folder_.path() / "config.json").string() + ")");

  write_config();
  std::ofstream(folder_.path() / "mesh.json") << "[";
  auto bad_replica = start_service();
  ASSERT_FALSE(bad_replica);
  EXPECT_EQ(bad_replica.error().kind, StartError::Kind::Replica);
  EXPECT_EQ(binds_, 0);

  if (!base::testing::file_modes_grant_access) GTEST_SKIP() << base::testing::file_modes_skip;
  fs::permissions(folder_.path(), fs::perms::all);
  auto open_folder = start_service();
  ASSERT_FALSE(open_folder);
  EXPECT_EQ(open_folder.error().kind, StartError::Kind::DataFolder);
  EXPECT_NE(open_folder.error().text().find("can be written by other users"), std::string::npos);
  fs::permissions(folder_.path(), fs::perms::owner_all);
}

TEST_F(ServiceStart, UpdateTaskStartsOnce) {
  std::ofstream(folder_.path() / "node-stopped").close();
  write_config();
  auto started = start_service();
  ASSERT_TRUE(started);
  ServiceState& state = **started;
  ASSERT_TRUE(has_update_task(state));
  // Each update task says once that this build has no update service to ask.
  auto announced = [&] {
    mesh_.run_until([] { return false; }, std::chrono::milliseconds(50));
    return sink_.find(Level::Info, "quillmere_core", "no update service is configured").size();
  };
  EXPECT_EQ(announced(), 1u);
  start_services(state);
  EXPECT_EQ(announced(), 1u);
  // Without update settings there is no update task at all.
  mesh_.run(shutdown(*started));
  state.update_settings.reset();
  start_services(state);
  EXPECT_FALSE(has_update_task(state));
}

TEST_F(ServiceStart, OperationsOnTheState) {
  std::ofstream(folder_.path() / "node-stopped").close();
  write_config();
  auto started = start_service();
  ASSERT_TRUE(started) << started.error().diagnostic();
  ServiceState& state = **started;
  mesh::Replica& replica = *state.replica;

  // "desk-1" is in the Topology and remembered; "old" is only remembered.
  auto remember = [&](const std::string& id, bool active) {
    domain::Screen s = domain::Screen::new_assumed("desk", 0, 0);
    s.id = id;
    auto written =
        replica.write_register(replica.lock(), protocol::registers::RegisterKey::screen(id),
                               protocol::registers::RegisterValue::screen(
                                   protocol::registers::ScreenEntry{s, active, true, 1.0}));
    ASSERT_TRUE(written) << written.error().text();
  };
  remember("desk-1", true);
  remember("old", false);
  const ipc::ConfiguratorTopology canvas = topology(state);
  ASSERT_EQ(canvas.screens.size(), 2u);
  EXPECT_EQ(canvas.screens[0].screen.id, "desk-1");
  EXPECT_TRUE(canvas.screens[0].active);
  EXPECT_EQ(canvas.screens[1].screen.id, "old");
  EXPECT_FALSE(canvas.screens[1].active);
  EXPECT_EQ(canvas.revision, replica.view()->topology.revision);

  EXPECT_EQ(forget_screen(state, "desk-1").error().code, ipc::IpcFailureCode::screen_active);
  EXPECT_EQ(forget_screen(state, "desk-1").error().detail,
            "The Screen is connected and cannot be forgotten");
  EXPECT_TRUE(forget_screen(state, "old"));
  EXPECT_EQ(forget_screen(state, "old"),
            std::unexpected(ipc::IpcFailure{ipc::IpcFailureCode::screen_not_found,
                                            "The Screen is no longer in the Topology"}));

  const auto generation = state.catalogue->snapshot().revision;
  reload_portals(state);
  reload_portals(state);
  EXPECT_EQ(state.catalogue->snapshot().revision, generation + 2);

  ASSERT_TRUE(set_clipboard_sharing(state, false, true));
  EXPECT_FALSE(replica.view()->clipboard.relay);
  EXPECT_TRUE(replica.view()->clipboard.relay_concealed);

  EXPECT_EQ(available_update(state), std::nullopt);
  ASSERT_TRUE(update_store::record_check(*state.update_store, WallTime{},
                                         AvailableUpdate{"9.0.0", "notes", "https://x/y"}));
  EXPECT_EQ(available_update(state)->version, "9.0.0");
  mesh_.run(refresh_displays(*started));
}

}  // namespace
}  // namespace quillmere::service
