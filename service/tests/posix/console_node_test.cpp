// quillmere-core run for real: a console Node in a temporary data folder, stopped with Ctrl-C.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core_process.hpp"
#include "quillmere/base/testing/read_file.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/service/config.hpp"

namespace quillmere::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ConsoleNode;
using testing::CoreProcess;

using base::testing::read_file;

// Connects to the Node's socket, sends a Ping and gives the reply frame's JSON, or "" when none
// came.
std::string ping(const fs::path& socket_path) {
  testing::PipeClient client(socket_path);
  if (!client.send(R"({"id":7,"request":{"type":"Ping"}})")) return "";
  return client.next(5s);
}

// Runs until the banner, then Ctrl-C; the exit code within 2 s.
void run_and_interrupt(const ConsoleNode& node, const std::vector<std::string>& arguments = {}) {
  CoreProcess core(arguments, node.environment());
  ASSERT_TRUE(core.started());
  ASSERT_TRUE(core.wait_for_error_text(node.banner(), 20s))
      << "stderr: " << core.error() << "\nstdout: " << core.output();
  core.signal(SIGINT);
  const auto interrupted = std::chrono::steady_clock::now();
  EXPECT_EQ(core.wait_exit(5s), 0) << core.error();
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 2s);
  EXPECT_NE(core.output().find("Node listening for members"), std::string::npos) << core.output();
}

TEST(ConsoleNode, FirstStartCreatesTheDataFolderAndTheSecondReusesIt) {
  base::testing::TempFolder root;
  ConsoleNode node(root.path(), "a");
  {
    CoreProcess core({}, node.environment());
    ASSERT_TRUE(core.wait_for_error_text(node.banner(), 20s))
        << "stderr: " << core.error() << "\nstdout: " << core.output();
    EXPECT_EQ(ping(node.socket), R"({"id":7,"response":{"type":"Pong"}})");
    EXPECT_EQ(core.error(), node.banner());
    EXPECT_NE(core.output().find("quillmere-core IPC listening on " + node.socket.string()),
              std::string::npos)
        << core.output();
    core.signal(SIGINT);
    EXPECT_EQ(core.wait_exit(5s), 0) << core.error();
  }
  EXPECT_EQ(fs::status(node.data).permissions() & fs::perms::all, fs::perms::owner_all);
  domain::NodeConfig defaults;
  defaults.node_id = config::default_node_id();
  EXPECT_EQ(read_file(node.data / "config.json"), config::to_text(defaults));
  const std::string identity = read_file(node.data / "identity.json");
  const std::string mesh = read_file(node.data / "mesh.json");
  EXPECT_FALSE(identity.empty());
  EXPECT_NE(mesh.find(defaults.node_id), std::string::npos);

  // The default port may be taken on a shared machine: the second start binds an ephemeral one,
  // with the same Node id and identity.
  node.configure(defaults.node_id);
  run_and_interrupt(node);
  EXPECT_EQ(read_file(node.data / "identity.json"), identity);
}

TEST(ConsoleNode, StaysStoppedWithTheMarker) {
  base::testing::TempFolder root;
  ConsoleNode node(root.path(), "a");
  node.configure("a");
  std::ofstream(node.data / "node-stopped").close();
  CoreProcess core({}, node.environment());
  ASSERT_TRUE(core.wait_for_error_text(node.banner(), 20s)) << core.error();
  core.signal(SIGINT);
  EXPECT_EQ(core.wait_exit(5s), 0) << core.error();
  EXPECT_NE(core.output().find("the Node stays stopped, as the Configurator left it"),
            std::string::npos)
      << core.output();
  EXPECT_EQ(core.output().find("Node listening for members"), std::string::npos) << core.output();
  EXPECT_FALSE(fs::exists(node.data / "identity.json"));
}

TEST(ConsoleNode, MalformedConfigFailsAndIsLeftAlone) {
  base::testing::TempFolder root;
  ConsoleNode node(root.path(), "a");
  fs::create_directories(node.data);
  fs::permissions(node.data, fs::perms::owner_all);
  const std::string bad = "{\n  \"node_id\": \"a\",\n  \"mdns_enable\": true\n}";
  std::ofstream(node.data / "config.json") << bad;
  CoreProcess core({}, node.environment());
  EXPECT_EQ(core.wait_exit(20s), 1);
  EXPECT_EQ(core.error(),
            "Error: config: unknown field `mdns_enable`, expected one of `node_id`, `bind`, "
            "`mdns_enabled`, `layout_toggle`, `use_platform_backends`, `network_access`, "
            "`crash_reporting` at line 3 column 15 (" +
                (node.data / "config.json").string() + ")\n");
  EXPECT_EQ(read_file(node.data / "config.json"), bad);
  EXPECT_FALSE(fs::exists(node.data / "mesh.json"));
  EXPECT_FALSE(fs::exists(node.data / "identity.json"));
}

TEST(ConsoleNode, ModeSwitches) {
  base::testing::TempFolder root;
  ConsoleNode node(root.path(), "a");
  node.configure("a");
  // Switches are case-sensitive: another letter case is console mode.
  run_and_interrupt(node, {"--WINDOWS-SERVICE"});

  // The removal mode prints its one line and starts nothing.
  auto environment = node.environment();
  environment.push_back("QUILLMERE_FIREWALL_STORE=" + (root.path() / "firewall.json").string());
  CoreProcess removal({"--windows-remove-firewall-rules"}, environment);
  EXPECT_EQ(removal.wait_exit(20s), 0) << removal.error();
  EXPECT_EQ(removal.output(), "Removed 0 Quillmere firewall rule(s).\n");
  EXPECT_EQ(removal.error(), "");
}

TEST(ConsoleNode, TwoNodesSideBySide) {
  base::testing::TempFolder root;
  ConsoleNode a(root.path(), "a");
  ConsoleNode b(root.path(), "b");
  a.configure("a");
  b.configure("b");
  CoreProcess first({}, a.environment());
  CoreProcess second({}, b.environment());
  ASSERT_TRUE(first.wait_for_error_text(a.banner(), 20s)) << first.error();
  ASSERT_TRUE(second.wait_for_error_text(b.banner(), 20s)) << second.error();
  EXPECT_EQ(ping(a.socket), R"({"id":7,"response":{"type":"Pong"}})");
  EXPECT_EQ(ping(b.socket), R"({"id":7,"response":{"type":"Pong"}})");
  first.signal(SIGINT);
  second.signal(SIGINT);
  EXPECT_EQ(first.wait_exit(5s), 0) << first.error();
  EXPECT_EQ(second.wait_exit(5s), 0) << second.error();
  for (const CoreProcess* core : {&first, &second})
    EXPECT_NE(core->output().find("Node listening for members"), std::string::npos)
        << core->output();
}

}  // namespace
}  // namespace quillmere::service
