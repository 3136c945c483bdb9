// Two console Nodes on one machine, each with its own data folder, socket and Mesh port, driven
// over their sockets as the Configurator drives them: B joins A by address, the Group's settings
// travel and last, StopMesh lasts across a restart, and RemoveNode on B leaves only logs.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "console_mesh.hpp"
#include "quillmere/base/testing/temp_folder.hpp"

namespace quillmere::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::connected_to;
using testing::ConsoleNode;
using testing::free_port;
using testing::get_status;
using testing::Running;
using testing::within;

const std::string list_members = R"({"type":"ListMembers"})";
const std::string get_mesh_settings = R"({"type":"GetMeshSettings"})";

const std::string get_topology = R"({"type":"GetTopology"})";

// Where the first Screen of "alpha" lies on the canvas (NaN when it has none).
double alpha_screen_x(const json& topology) {
  for (const json& s : topology.at("data").at("screens"))
    if (s.at("screen").at("node_id") == "alpha") return s.at("screen").at("x").get<double>();
  return std::nan("");
}

std::set<std::string> members(const json& answer) {
  std::set<std::string> out;
  for (const json& m : answer.at("data")) out.insert(m.at("node_id").get<std::string>());
  return out;
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

TEST(TwoNodes, JoinSettingsRestartsStopAndRemoval) {
  if (::geteuid() != 0) GTEST_SKIP() << "granting an elevated session takes an administrator";
  base::testing::TempFolder root;
  const ConsoleNode a_node(root.path(), "a"), b_node(root.path(), "b");
  const std::uint16_t a_port = free_port(), b_port = free_port();
  a_node.configure("alpha", a_port);
  b_node.configure("bravo", b_port);
  auto a = std::make_unique<Running>(a_node);
  auto b = std::make_unique<Running>(b_node);

  // B asks to join A by address; both show the same code, and A approves.
  testing::join_by_address(*b, "bravo", *a, a_port);

  EXPECT_TRUE(within(5s, *a, get_status, [](const json& s) { return connected_to(s, "bravo"); }));
  EXPECT_TRUE(within(5s, *b, get_status, [](const json& s) { return connected_to(s, "alpha"); }));
  const std::set<std::string> both{"alpha", "bravo"};
  EXPECT_EQ(members(a->ask(list_members)), both);
  EXPECT_EQ(members(b->ask(list_members)), both);

  // A Group setting changed on A reaches B and lasts across restarts of both.
  EXPECT_EQ(a->ask(R"({"type":"SetHopSettings","data":{"hop_speed":1234.0,)"
                   R"("system_transitions":false,"corner_drift":false,"corner_tilt":true,)"
                   R"("physical_portal_size":true}})"),
            json({{"type", "Ok"}}));
  auto hop_speed_is = [](double speed) {
    return [speed](const json& s) { return s.at("data").at("hop_speed") == speed; };
  };
  EXPECT_TRUE(within(5s, *b, get_mesh_settings, hop_speed_is(1234.0)));
  // So does moving A's Screens on the Layout canvas.
  const double alpha_x = alpha_screen_x(a->ask(get_topology));
  EXPECT_EQ(a->ask(R"({"type":"MoveNode","data":{"node":"alpha","delta":{"x":250.0,"y":0.0}}})"),
            json({{"type", "Ok"}}));
  auto alpha_moved = [alpha_x](const json& t) { return alpha_screen_x(t) == alpha_x + 250.0; };
  EXPECT_TRUE(alpha_moved(a->ask(get_topology)));
  EXPECT_TRUE(within(5s, *b, get_topology, alpha_moved));
  a->stop();
  b->stop();
  a = std::make_unique<Running>(a_node);
  b = std::make_unique<Running>(b_node);
  EXPECT_TRUE(hop_speed_is(1234.0)(a->ask(get_mesh_settings)));
  EXPECT_TRUE(hop_speed_is(1234.0)(b->ask(get_mesh_settings)));
  EXPECT_TRUE(alpha_moved(a->ask(get_topology)));
  EXPECT_TRUE(alpha_moved(b->ask(get_topology)));
  EXPECT_TRUE(within(5s, *b, get_status, [](const json& s) { return connected_to(s, "alpha"); }));

  // StopMesh keeps A stopped across a restart; StartMesh brings it back.
  EXPECT_EQ(a->ask(R"({"type":"StopMesh"})"), json({{"type", "Ok"}}));
  a->stop();
  a = std::make_unique<Running>(a_node);
  EXPECT_EQ(a->ask(get_status).at("data").at("mesh_phase").at("type"), "Stopped");
  EXPECT_EQ(a->ask(R"({"type":"StartMesh"})"), json({{"type", "Ok"}}));
  EXPECT_TRUE(within(5s, *a, get_status, [](const json& s) { return connected_to(s, "bravo"); }));

  // RemoveNode on B: A sees B leave, B keeps nothing of its Node, and no later request brings a
  // file back.
  EXPECT_EQ(b->ask(R"({"type":"RemoveNode"})"), json({{"type", "Ok"}}));
  EXPECT_TRUE(within(5s, *a, list_members,
                     [](const json& m) { return members(m) == std::set<std::string>{"alpha"}; }));
  EXPECT_EQ(entries(b_node.data), std::set<std::string>{});
  const json removed = {{"type", "Error"},
                        {"data", {{"code", "other"}, {"detail", "This Node was removed"}}}};
  for (const std::string& request :
       {std::string(R"({"type":"SetLanDiscovery","data":true})"),
        std::string(R"({"type":"StopMesh"})"), std::string(R"({"type":"StartMesh"})"),
        std::string(R"({"type":"SetHopSettings","data":{"hop_speed":1.0,)"
                    R"("system_transitions":false,"corner_drift":false,"corner_tilt":true,)"
                    R"("physical_portal_size":true}})")})
    EXPECT_EQ(b->ask(request), removed) << request;
  b->stop();
  EXPECT_EQ(entries(b_node.data), std::set<std::string>{});
}

}  // namespace
}  // namespace quillmere::service
