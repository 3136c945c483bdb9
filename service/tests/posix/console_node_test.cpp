// quillmere-core run for real: a console Node in a temporary data folder, stopped with Ctrl-C.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// The resident and the peak resident memory of a process, in bytes.
struct Memory {
  std::size_t resident = 0;
  std::size_t peak = 0;
};
Memory memory_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string name;
    std::size_t kib = 0;
    fields >> name >> kib;
    if (name == "VmRSS:") m.resident = kib * 1024;
    if (name == "VmHWM:") m.peak = kib * 1024;
  }
  return m;
}

// Under AddressSanitizer or ThreadSanitizer the allocator is the sanitizer's own: freed memory is
// held back for a while, so resident memory says nothing about what the Node gives back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitizer_allocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitizer_allocator = true;
#else
constexpr bool sanitizer_allocator = false;
#endif
#else
constexpr bool sanitizer_allocator = false;
#endif

// 250 clients each announce a 4 MiB frame and send all of it but one byte: what the Node holds
// for them stays within its budget, and goes when they leave.
TEST(ConsoleNode, UnfinishedFramesHoldLittleMemoryAndGiveItBack) {
  if (sanitizer_allocator)
    GTEST_SKIP() << "under a sanitizer's allocator freed memory is held back, so the Node's "
                    "resident memory says nothing about what it gives back";
  base::testing::TempFolder root;
  ConsoleNode node(root.path(), "a");
  node.configure("a");
  CoreProcess core({}, node.environment());
  ASSERT_TRUE(core.wait_for_error_text(node.banner(), 20s)) << core.error();
  ASSERT_EQ(ping(node.socket), R"({"id":7,"response":{"type":"Pong"}})");
  std::this_thread::sleep_for(200ms);
  const Memory idle = memory_of(core.pid());
  ASSERT_GT(idle.resident, 0u);

  constexpr std::uint32_t announced = 4 * 1024 * 1024;
  std::string frame(4 + announced - 1, ' ');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(announced >> (8 * i));
  std::vector<int> clients;
  for (int i = 0; i < 250; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, node.socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    clients.push_back(fd);
    // A client the Node cut off fails here; that is all right.
    for (std::size_t done = 0; done < frame.size();) {
      const ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    core.pump();
  }
  std::this_thread::sleep_for(500ms);
  const Memory loaded = memory_of(core.pid());
  EXPECT_LT(loaded.peak, idle.resident + 100 * 1024 * 1024)
      << "idle " << idle.resident << ", peak " << loaded.peak;
  EXPECT_EQ(ping(node.socket), R"({"id":7,"response":{"type":"Pong"}})");

  for (int fd : clients) ::close(fd);
  std::this_thread::sleep_for(500ms);
  const Memory after = memory_of(core.pid());
  EXPECT_LT(after.resident, idle.resident + 16 * 1024 * 1024)
      << "idle " << idle.resident << ", after " << after.resident;
  core.signal(SIGINT);
  EXPECT_EQ(core.wait_exit(5s), 0) << core.error();
}

}  // namespace
}  // namespace quillmere::service
