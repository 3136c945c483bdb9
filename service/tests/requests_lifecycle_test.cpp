// The request handler over a service whose Node stops, fails to start, is removed, or joins:
// what each answer shows and what lasts across a restart.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "quillmere/base/log.hpp"
#include "quillmere/base/sync/poisoned_lock.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/service/network.hpp"
#include "quillmere/service/removal.hpp"
#include "quillmere/service/requests.hpp"
#include "quillmere/service/status.hpp"
#include "service_fixture.hpp"

namespace quillmere::service {
namespace {

namespace fs = std::filesystem;
namespace r = ipc::request;
using mesh::testing::local;
using testing::describe;

TEST(RequestHandler, AStoppedNodeShowsTheStoppedStatusAndAFailedStartEnded) {
  testing::Services services;
  auto& desk = services.start("desk", 4001);
  ASSERT_EQ(describe(services.ask(desk.state, r::StopMesh{})), "Ok");
  auto answer = services.ask(desk.state, r::GetStatus{});
  const auto& s = std::get<ipc::payload::Status>(answer).status;
  EXPECT_EQ(s.node_id, "desk");
  EXPECT_EQ(s.mesh_phase, ipc::MeshPhase(ipc::mesh_phase::Stopped{}));
  EXPECT_FALSE(s.mesh_running);
  EXPECT_FALSE(s.paired);
  EXPECT_EQ(s.capture, (ipc::CaptureStatus{ipc::Accessibility::unknown, false}));
  EXPECT_EQ(s.listen_addr, std::nullopt);
  EXPECT_EQ(s.join, std::nullopt);
  EXPECT_EQ(s.input_source, std::nullopt);
  EXPECT_EQ(s.message, std::nullopt);
  EXPECT_EQ(s.layout_toggle,
            (ipc::LayoutToggleView{std::nullopt, domain::Chord{44, 8}, domain::Chord{44, 8}}));
  // An override is in force and reported as such; the detected chord stays the system's.
  ASSERT_EQ(describe(services.ask(desk.state, r::SetLayoutToggleOverride{domain::Chord{14, 3}})),
            "Ok");
  EXPECT_EQ(
      std::get<ipc::payload::Status>(services.ask(desk.state, r::GetStatus{})).status.layout_toggle,
      (ipc::LayoutToggleView{domain::Chord{14, 3}, domain::Chord{44, 8}, domain::Chord{14, 3}}));

  auto members = std::get<ipc::payload::Members>(services.ask(desk.state, r::ListMembers{}));
  ASSERT_EQ(members.members.size(), 1u);
  EXPECT_TRUE(members.members[0].online);
  EXPECT_TRUE(members.members[0].this_node);
  EXPECT_EQ(members.members[0].fingerprint.size(), 12u);

  // A start that fails shows as Ended with its text, until the next start succeeds.
  {
    auto slot_holder = fs::path(desk.data_dir() / "identity.json");
    fs::remove(slot_holder);
    fs::create_directory(slot_holder);
  }
  const std::string failed = describe(services.ask(desk.state, r::StartMesh{}));
  EXPECT_EQ(failed.rfind("Error other: identity: ", 0), 0u) << failed;
  fs::remove(desk.data_dir() / "identity.json");
  // "identity: ..." refuses before the start and so is not the stop reason.
  auto after = std::get<ipc::payload::Status>(services.ask(desk.state, r::GetStatus{})).status;
  EXPECT_EQ(after.mesh_phase, ipc::MeshPhase(ipc::mesh_phase::Stopped{}));
  EXPECT_EQ(describe(services.ask(desk.state, r::StartMesh{})), "Ok");
  after = std::get<ipc::payload::Status>(services.ask(desk.state, r::GetStatus{})).status;
  EXPECT_EQ(after.mesh_phase, ipc::MeshPhase(ipc::mesh_phase::Listening{}));
  EXPECT_TRUE(after.mesh_running);
  EXPECT_EQ(after.listen_addr, local(4001));
}

// The Configurator sends null for an address left empty: answered as an address it cannot use.
TEST(RequestHandler, JoinMeshWithoutAnAddressIsAnInvalidAddress) {
  testing::Services services;
  auto& desk = services.start("desk", 4001);
  for (const auto& address : {std::optional<std::string>(), std::optional<std::string>("")})
    EXPECT_EQ(describe(services.ask(desk.state, r::JoinMesh{address})),
              "Error invalid_address: Enter a valid hostname or IP address and optional port");
}

TEST(RequestHandler, StopMeshLastsAcrossARestartAndStartMeshEndsIt) {
  testing::Services services;
  auto& desk = services.start("desk", 4001);
  ASSERT_EQ(describe(services.ask(desk.state, r::StopMesh{})), "Ok");
  EXPECT_TRUE(fs::exists(desk.data_dir() / node_stopped_marker));
  auto again = services.restart(desk);
  EXPECT_FALSE(services.running(again));
  EXPECT_EQ(describe(services.ask(again, r::StartMesh{})), "Ok");
  EXPECT_TRUE(services.running(again));
  EXPECT_FALSE(fs::exists(desk.data_dir() / node_stopped_marker));
  again = services.restart(desk);
  EXPECT_TRUE(services.running(again));
}

// A StartMesh whose start fails keeps the Node stopped across restarts: the marker goes only
// once the Node runs.
TEST(RequestHandler, AFailedStartMeshKeepsTheStopMarker) {
  testing::Services services;
  auto& desk = services.start("desk", 4001);
  ASSERT_EQ(describe(services.ask(desk.state, r::StopMesh{})), "Ok");
  fs::remove(desk.data_dir() / "identity.json");
  fs::create_directory(desk.data_dir() / "identity.json");
  const std::string failed = describe(services.ask(desk.state, r::StartMesh{}));
  EXPECT_EQ(failed.rfind("Error other: identity: ", 0), 0u) << failed;
  EXPECT_TRUE(fs::exists(desk.data_dir() / node_stopped_marker));
  EXPECT_FALSE(services.running(services.restart(desk)));

  fs::remove(desk.data_dir() / "identity.json");
  EXPECT_EQ(describe(services.ask(desk.state, r::StartMesh{})), "Ok");
  EXPECT_TRUE(services.running(desk.state));
  EXPECT_FALSE(fs::exists(desk.data_dir() / node_stopped_marker));
}

// A mesh.json that already holds a Screen without a usable extent (stored before its bounds were
// checked on every path) starts: that Screen is left out, named, and the Node gets a new one.
TEST(RequestHandler, AStoredScreenWithBadBoundsDoesNotStopTheStart) {
  base::log::TestSink sink;
  testing::Services services;
  auto& desk = services.start("desk", 4001);
  auto topology = std::get<ipc::payload::Topology>(services.ask(desk.state, r::GetTopology{}));
  ASSERT_EQ(topology.topology.screens.size(), 1u);
  domain::Screen own = topology.topology.screens[0].screen;
  services.mesh.run(shutdown(std::exchange(desk.state, nullptr)));
  {
    auto replica = mesh::Replica::open(desk.data_dir() / "mesh.json", "desk");
    ASSERT_TRUE(replica) << replica.error().text();
    own.x = 1e308;
    own.y = 1e308;
    ASSERT_TRUE((*replica)->write_register(
        (*replica)->lock(), mesh::RegisterKey::screen(own.id),
        mesh::RegisterValue::screen(mesh::ScreenEntry{own, true, false, 0})));
  }
  auto again = services.restart(desk);
  EXPECT_TRUE(services.running(again));
  auto status = std::get<ipc::payload::Status>(services.ask(again, r::GetStatus{})).status;
  EXPECT_EQ(status.mesh_phase, ipc::MeshPhase(ipc::mesh_phase::Listening{}));
  const auto left_out = sink.find(base::log::Level::Warn, "quillmere_core::mesh::replica",
                                  "left out a Screen with invalid bounds");
  ASSERT_FALSE(left_out.empty());
  EXPECT_EQ(left_out[0].field("screen"), own.id);
  topology = std::get<ipc::payload::Topology>(services.ask(again, r::GetTopology{}));
  ASSERT_FALSE(topology.topology.screens.empty());
  for (const ipc::ConfiguratorScreen& s : topology.topology.screens)
    EXPECT_TRUE(s.screen.has_valid_bounds()) << s.screen.id;
}

TEST(RequestHandler, APoisonedLockIsAnsweredWithItsName) {
  testing::Services services;
  auto& desk = services.start("desk", 4001);
  // Stopped first: the running Node's own tasks would end on the poisoned replica as well.
  ASSERT_EQ(describe(services.ask(desk.state, r::StopMesh{})), "Ok");
  try {
    auto held = desk.state->replica->lock();
    throw std::runtime_error("a writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(describe(services.ask(desk.state, r::SetHopSettings{700, true, true, false, false})),
            "Error other: Mesh replica lock poisoned: a thread failed while holding it");
  try {
    auto held = desk.state->config.lock();
    throw std::runtime_error("a writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(describe(services.ask(desk.state, r::GetNodeConfig{})),
            "Error other: config lock poisoned: a thread failed while holding it");
  // A settings update is answered with its own text.
  EXPECT_EQ(describe(services.ask(desk.state, r::SetCrashReporting{false})),
            "Error other: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace quillmere::service
