// Two console Nodes on one machine, each with its own data folder, socket and Mesh port, driven
// over their sockets as the Configurator drives them: B joins A by address, the Group's settings
// travel and last, StopMesh lasts across a restart, and RemoveNode on B leaves only logs.

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core_process.hpp"
#include "quillmere/base/testing/temp_folder.hpp"

namespace quillmere::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ConsoleNode;
using testing::CoreProcess;
using testing::PipeClient;

// A UDP port of the loopback address that nothing uses right now.
std::uint16_t free_port() {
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

// One console Node process and a client of its socket.
class Running {
 public:
  explicit Running(const ConsoleNode& node) : node_(node) {
    process_.emplace(std::vector<std::string>{}, environment());
    EXPECT_TRUE(process_->wait_for_error_text(node.banner(), 20s)) << process_->error();
    client_.emplace(node.socket);
    elevate();
  }
  ~Running() { stop(); }

  // The reply's "response" to a request given as JSON.
  json ask(const std::string& request) {
    process_->pump();
    const std::string body = client_->ask(request);
    if (body.empty()) return json();
    return json::parse(body).at("response");
  }
  // The changes of the Group and the Node need an elevated session: this connection asks for a
  // nonce and a second one, an administrator's (the test runs as root), grants it.
  void elevate() {
    const std::string asked = client_->ask(R"({"type":"RequestElevation"})");
    ASSERT_FALSE(asked.empty());
    const json nonce = json::parse(asked).at("response").at("data");
    PipeClient granting(node_.socket);
    const std::string granted =
        granting.ask(json({{"type", "GrantElevation"}, {"data", nonce}}).dump());
    ASSERT_FALSE(granted.empty());
    EXPECT_EQ(json::parse(granted).at("response"), json({{"type", "Ok"}}));
  }
  void stop() {
    if (!process_) return;
    // Ctrl-C while the client is still connected, as a user ends a Node the Configurator is
    // attached to.
    process_->signal(SIGINT);
    EXPECT_EQ(process_->wait_exit(10s), 0) << process_->error() << process_->output();
    client_.reset();
    process_.reset();
  }

 private:
  std::vector<std::string> environment() const {
    auto env = node_.environment();
    for (auto& entry : env)
      if (entry.starts_with("SPDLOG_LEVEL=")) entry = "SPDLOG_LEVEL=warn";
    return env;
  }
  const ConsoleNode& node_;
  std::optional<CoreProcess> process_;
  std::optional<PipeClient> client_;
};

// Asks until `check` holds for the answer, for up to `limit`.
template <class Check>
bool within(std::chrono::milliseconds limit, Running& node, const std::string& request,
            Check check) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    if (check(node.ask(request))) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

const std::string get_status = R"({"type":"GetStatus"})";
const std::string list_members = R"({"type":"ListMembers"})";
const std::string get_mesh_settings = R"({"type":"GetMeshSettings"})";

const std::string get_topology = R"({"type":"GetTopology"})";

// Where the first Screen of "alpha" lies on the canvas (NaN when it has none).
double alpha_screen_x(const json& topology) {
  for (const json& s : topology.at("data").at("screens"))
    if (s.at("screen").at("node_id") == "alpha") return s.at("screen").at("x").get<double>();
  return std::nan("");
}

bool connected_to(const json& status, const std::string& other) {
  const json& phase = status.at("data").at("mesh_phase");
  return phase.at("type") == "Connected" && phase.at("data").at("members") == json::array({other});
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

  // B asks to join A by address; both show the same code.
  const json join =
      b->ask(R"({"type":"JoinMesh","data":"127.0.0.1:)" + std::to_string(a_port) + R"("})");
  ASSERT_EQ(join.value("type", ""), "Join") << join.dump();
  ASSERT_EQ(join.at("data").at("type"), "Waiting") << join.dump();
  const std::string code = join.at("data").at("data").at("code");
  EXPECT_EQ(code.size(), 6u);
  json requests;
  EXPECT_TRUE(within(5s, *a, R"({"type":"ListJoinRequests"})", [&](const json& r) {
    requests = r;
    return r.at("data").size() == 1;
  }));
  ASSERT_EQ(requests.at("data").size(), 1u) << requests.dump();
  EXPECT_EQ(requests.at("data")[0].at("code"), code);
  EXPECT_EQ(requests.at("data")[0].at("node_id"), "bravo");
  const std::uint64_t id = requests.at("data")[0].at("id");
  EXPECT_EQ(a->ask(R"({"type":"ApproveJoin","data":)" + std::to_string(id) + "}"),
            json({{"type", "Ok"}}));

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
  const json removed = {
      {"type", "Error"},
      {"data", {{"code", "removal_failed"}, {"detail", "This Node was removed"}}}};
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
