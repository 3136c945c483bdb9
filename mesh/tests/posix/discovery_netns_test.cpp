// LAN discovery for real: Nodes in network namespaces that this test creates, joined by a veth
// pair, find each other by multicast DNS through the embedded responder. Each Node runs as a
// child process (discovery_node) inside its namespace. Traffic never leaves these namespaces.
// Without the right to create namespaces the tests are skipped with the reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/base/testing/child_process.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr auto wait_limit = 30s;

// Runs `ip` with the arguments; the exit status, with its error output in *err.
int run_ip(const std::vector<std::string>& args, std::string* err = nullptr) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  std::vector<std::string> full = {"ip"};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while (spawned == 0 && (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) text.append(buf, n);
  ::close(pipe_fds[0]);
  if (spawned != 0) {
    if (err) *err = "cannot run ip";
    return -1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (err) *err = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two namespaces joined by a veth pair with addresses in 10.213.77.0/24; removed (with the veth
// pair) when the object goes, whatever happened.
class NamespacePair {
 public:
  NamespacePair() {
    static std::atomic<int> counter{0};
    std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
    a_ = "qm-disc-" + tag + "-a";
    b_ = "qm-disc-" + tag + "-b";
    veth_a_ = "qd" + tag + "a";
    veth_b_ = "qd" + tag + "b";
    if (veth_a_.size() > 15) veth_a_ = veth_a_.substr(veth_a_.size() - 15);
    if (veth_b_.size() > 15) veth_b_ = veth_b_.substr(veth_b_.size() - 15);
  }
  ~NamespacePair() {
    for (const auto& ns : created_) run_ip({"netns", "del", ns});
  }

  // Empty on success, else why the namespaces could not be made.
  std::string create() {
    std::string err;
    for (const auto& ns : {a_, b_}) {
      if (run_ip({"netns", "add", ns}, &err) != 0)
        return "cannot create network namespaces: " + err;
      created_.push_back(ns);
    }
    // The pair is created inside the first namespace, so nothing appears outside them.
    const std::vector<std::vector<std::string>> steps = {
        {"-n", a_, "link", "add", veth_a_, "type", "veth", "peer", "name", veth_b_, "netns", b_},
        {"-n", a_, "addr", "add", "10.213.77.1/24", "dev", veth_a_},
        {"-n", b_, "addr", "add", "10.213.77.2/24", "dev", veth_b_},
        {"-n", a_, "link", "set", "lo", "up"},
        {"-n", b_, "link", "set", "lo", "up"},
        {"-n", a_, "link", "set", veth_a_, "up", "multicast", "on"},
        {"-n", b_, "link", "set", veth_b_, "up", "multicast", "on"},
    };
    for (const auto& step : steps) {
      if (run_ip(step, &err) != 0) return "cannot set up the veth pair: " + err;
    }
    return {};
  }

  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  std::string a_, b_, veth_a_, veth_b_;
  std::vector<std::string> created_;
};

// One discovery_node child inside a namespace.
class NodeProcess {
 public:
  NodeProcess(const std::string& ns, std::string id, std::string bind, int seed, bool mdnsd = false)
      : id_(id) {
    // A child that died must fail the test, not end it with SIGPIPE on the next command.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args = {
        "ip", "netns", "exec", ns, QUILLMERE_DISCOVERY_NODE, id, bind, std::to_string(seed)};
    if (mdnsd) args.push_back("mdnsd");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, "ip", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }

  ~NodeProcess() {
    send("quit");
    ::close(to_child_);
    auto deadline = Steady::now() + 5s;
    int status = 0;
    bool hung = false;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Steady::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        hung = true;
        break;
      }
      ::usleep(20'000);
    }
    ::close(from_child_);
    EXPECT_FALSE(hung) << id_ << " did not end after \"quit\"";
    EXPECT_TRUE(hung || quillmere::base::testing::exited_cleanly(status))
        << id_ << " " << quillmere::base::testing::status_text(status);
  }

  void send(const std::string& command) {
    std::string line = command + "\n";
    (void)!::write(to_child_, line.data(), line.size());
  }

  // Reads lines until one satisfies `want` or the limit passes; that line, or none.
  std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& want,
                                      std::chrono::milliseconds limit = wait_limit) {
    auto deadline = Steady::now() + limit;
    for (;;) {
      if (auto line = next_line(deadline)) {
        if (line->starts_with("LIST")) {
          last_list_ = *line;
          lists_.push_back(*line);
        }
        if (want(*line)) return line;
        continue;
      }
      return std::nullopt;
    }
  }

  std::optional<std::string> wait_for_line(const std::string& exact) {
    return wait_for([&](const std::string& l) { return l == exact; });
  }
  // Waits for a published list that contains (or lacks) the entry text.
  // The latest list counts too: it stays until the next change.
  std::optional<std::string> wait_for_list(const std::string& entry, bool present = true) {
    auto matches = [&](const std::string& l) {
      return l.starts_with("LIST 1") && ((l.find(" " + entry) != std::string::npos) == present);
    };
    if (matches(last_list_)) return last_list_;
    return wait_for(matches);
  }
  // Reads whatever arrives during `d`.
  void drain(std::chrono::milliseconds d) {
    wait_for([](const std::string&) { return false; }, d);
  }

  const std::string& last_list() const { return last_list_; }
  // True when any list published so far held the entry text.
  bool ever_listed(const std::string& entry) const {
    for (const auto& l : lists_) {
      if (l.find(" " + entry) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::optional<std::string> next_line(Steady::time_point deadline) {
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{from_child_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[1024];
      ssize_t n = ::read(from_child_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;  // the child ended
      buffer_.append(buf, n);
    }
  }

  std::string id_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
  std::string last_list_;
  std::vector<std::string> lists_;
};

#define REQUIRE_NAMESPACES(pair)                                                    \
  do {                                                                              \
    if (::geteuid() != 0) GTEST_SKIP() << "creating network namespaces needs root"; \
    if (std::string why = (pair).create(); !why.empty()) GTEST_SKIP() << why;       \
  } while (0)

}  // namespace

TEST(DiscoveryNetns, NodesOnTwoHostsSeeEachOtherAndDisablingWithdraws) {
  NamespacePair hosts;
  REQUIRE_NAMESPACES(hosts);
  // One Node listens on its veth address, the other on every interface.
  NodeProcess a(hosts.a(), "node-a", "10.213.77.1:47001", 0xa1);
  NodeProcess b(hosts.b(), "node-b", "0.0.0.0:47002", 0xb2);
  a.send("enable");
  b.send("enable");
  ASSERT_TRUE(a.wait_for_line("OK enable"));
  ASSERT_TRUE(b.wait_for_line("OK enable"));

  ASSERT_TRUE(a.wait_for_list("node-b|node-b desk|1|1|10.213.77.2:47002")) << a.last_list();
  ASSERT_TRUE(b.wait_for_list("node-a|node-a desk|1|1|10.213.77.1:47001")) << b.last_list();
  EXPECT_FALSE(a.ever_listed("node-a|")) << "a Node listed itself";
  EXPECT_FALSE(b.ever_listed("node-b|")) << "a Node listed itself";

  // A membership change reaches the other side as a new text record.
  a.send("grow");
  ASSERT_TRUE(a.wait_for_line("OK grow"));
  ASSERT_TRUE(b.wait_for_list("node-a|node-a desk|2|0|10.213.77.1:47001")) << b.last_list();

  a.send("disable");
  ASSERT_TRUE(a.wait_for_line("LIST 0"));
  ASSERT_TRUE(b.wait_for_list("node-a|", false)) << b.last_list();
}

TEST(DiscoveryNetns, LoopbackNodesStayOnTheLoopbackInterface) {
  NamespacePair hosts;
  REQUIRE_NAMESPACES(hosts);
  // Two loopback Nodes on one computer, a wildcard Node beside them and one on the other host.
  NodeProcess l1(hosts.a(), "node-l1", "127.0.0.1:47011", 0x11);
  NodeProcess l2(hosts.a(), "node-l2", "127.0.0.1:47012", 0x12);
  NodeProcess near(hosts.a(), "node-near", "0.0.0.0:47013", 0x13);
  NodeProcess far(hosts.b(), "node-far", "0.0.0.0:47014", 0x14);
  for (auto* n : {&l1, &l2, &near, &far}) n->send("enable");
  for (auto* n : {&l1, &l2, &near, &far}) ASSERT_TRUE(n->wait_for_line("OK enable"));

  ASSERT_TRUE(l1.wait_for_list("node-l2|node-l2 desk|1|1|127.0.0.1:47012")) << l1.last_list();
  ASSERT_TRUE(l2.wait_for_list("node-l1|node-l1 desk|1|1|127.0.0.1:47011")) << l2.last_list();
  // The wildcard Node beside them hears both the loopback Nodes and the other host.
  ASSERT_TRUE(near.wait_for_list("node-far|node-far desk|1|1|10.213.77.2:47014"))
      << near.last_list();
  ASSERT_TRUE(near.wait_for_list("node-l1|")) << near.last_list();

  // The other host's announcements have crossed the veth link; a loopback Node does not hear
  // them, and nothing of the loopback Nodes reaches the other host.
  l1.drain(1500ms);
  l2.drain(100ms);
  far.drain(100ms);
  EXPECT_FALSE(l1.ever_listed("node-far|")) << l1.last_list();
  EXPECT_FALSE(l2.ever_listed("node-far|")) << l2.last_list();
  EXPECT_FALSE(far.ever_listed("node-l1|")) << far.last_list();
  EXPECT_FALSE(far.ever_listed("node-l2|")) << far.last_list();
}

// The Windows build's responder (libmdnsd over our own sockets) and avahi-core's find each other,
// follow each other's membership changes, and withdraw with goodbyes; two of the portable ones
// share one computer.
TEST(DiscoveryNetns, PortableAndAvahiRespondersFindEachOther) {
  NamespacePair hosts;
  REQUIRE_NAMESPACES(hosts);
  NodeProcess avahi(hosts.a(), "node-av", "10.213.77.1:47021", 0x21);
  NodeProcess wide(hosts.b(), "node-w1", "0.0.0.0:47022", 0x22, true);
  NodeProcess own(hosts.b(), "node-w2", "10.213.77.2:47023", 0x23, true);
  for (auto* n : {&avahi, &wide, &own}) n->send("enable");
  for (auto* n : {&avahi, &wide, &own}) ASSERT_TRUE(n->wait_for_line("OK enable"));

  ASSERT_TRUE(avahi.wait_for_list("node-w1|node-w1 desk|1|1|10.213.77.2:47022"))
      << avahi.last_list();
  ASSERT_TRUE(avahi.wait_for_list("node-w2|node-w2 desk|1|1|10.213.77.2:47023"))
      << avahi.last_list();
  for (auto* n : {&wide, &own}) {
    ASSERT_TRUE(n->wait_for_list("node-av|node-av desk|1|1|10.213.77.1:47021")) << n->last_list();
  }
  ASSERT_TRUE(wide.wait_for_list("node-w2|node-w2 desk|1|1|10.213.77.2:47023")) << wide.last_list();
  ASSERT_TRUE(own.wait_for_list("node-w1|node-w1 desk|1|1|10.213.77.2:47022")) << own.last_list();
  EXPECT_FALSE(wide.ever_listed("node-w1|")) << "a Node listed itself";

  // Text records replaced in place, both ways.
  wide.send("grow");
  avahi.send("grow");
  ASSERT_TRUE(avahi.wait_for_list("node-w1|node-w1 desk|2|0|10.213.77.2:47022"))
      << avahi.last_list();
  ASSERT_TRUE(own.wait_for_list("node-av|node-av desk|2|0|10.213.77.1:47021")) << own.last_list();

  wide.send("disable");
  ASSERT_TRUE(wide.wait_for_line("LIST 0"));
  ASSERT_TRUE(avahi.wait_for_list("node-w1|", false)) << avahi.last_list();
  ASSERT_TRUE(own.wait_for_list("node-w1|", false)) << own.last_list();
  avahi.send("disable");
  ASSERT_TRUE(own.wait_for_list("node-av|", false)) << own.last_list();
  EXPECT_TRUE(own.wait_for_list("node-w1|", false));
}
