// A Group of real console Nodes (16, 32 or 64: the benchmark's argument) on the loopback address of
// a network namespace of the benchmark's own (so that no other program's datagrams are counted; run
// as root).
//
// Group/N: the N Nodes start, then the others ask in turn to join the first by address and it
// approves each. Reported:
// - joined_s: from the first join asked to the last one approved (the benchmark asks them one
//   after the other, as a user would); join_asked_ms, join_listed_ms, join_approved_ms: the
//   medians of a join's three steps (the asker's JoinMesh answered, which takes its dial and
//   handshake and the member's answer; the request listed by the member, polled 10 ms apart;
//   the ApproveJoin answered); joined_cpu_s and joined_sponsor_cpu_s: the CPU all Nodes and the
//   approving first Node took over the joins;
// - connected_s: from the first join asked to every Node showing the phase Connected with all
//   N - 1 others; connect_cpu_s: the CPU all Nodes took in that time; connect_datagrams_per_link:
//   the UDP datagrams sent in that time per link of the full mesh;
// - setting_s: from a Group setting (the hop speed) changed on the first Node to all N showing it;
// - then 10 s with nothing asked of any Node (after 12 s to settle: 3 s after the setting a Group
//   of 16 still sent a third more datagrams than once idle): idle_cpu_pct_per_node (the
//   mean share of one core each Node took, all its threads), datagrams_per_s_per_node (UDP
//   datagrams sent in the namespace, per Node and second; each is also received once, on
//   loopback) and ctx_per_datagram (context switches of all Nodes' threads per datagram sent).
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../service/tests/posix/console_mesh.hpp"
#include "proc_counters.hpp"
#include "quillmere/base/testing/temp_folder.hpp"

namespace {

using namespace quillmere;
using namespace std::chrono_literals;
using nlohmann::json;
using service::testing::ConsoleNode;
using service::testing::free_port;
using service::testing::get_status;
using service::testing::Running;

// Moves this thread (and the Nodes it starts) into a new network namespace with its loopback
// interface up.
bool own_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// UDP datagrams sent in this thread's network namespace so far.
std::uint64_t udp_datagrams_sent() {
  std::ifstream snmp("/proc/thread-self/net/snmp");
  std::string names, values;
  while (std::getline(snmp, names)) {
    if (!names.starts_with("Udp:")) continue;
    std::getline(snmp, values);
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "OutDatagrams") return std::stoull(value);
  }
  return 0;
}

struct Member {
  std::string id;
  std::uint16_t port;
  std::unique_ptr<ConsoleNode> folder;
  std::unique_ptr<Running> node;
  pid_t pid = -1;
};

pid_t newest_core_pid(const std::vector<pid_t>& known) {
  // The Node's pid is the newest child of this process whose program is the core.
  pid_t found = -1;
  std::ifstream children("/proc/thread-self/children");
  pid_t pid;
  while (children >> pid)
    if (std::find(known.begin(), known.end(), pid) == known.end()) found = pid;
  return found;
}

bool connected_to_all(Running& node, const std::string& id, const std::vector<Member>& all) {
  std::vector<std::string> others;
  for (const Member& o : all)
    if (o.id != id) others.push_back(o.id);
  std::sort(others.begin(), others.end());
  const json status = node.ask(get_status);
  return !status.is_null() && service::testing::connected_to(status, others);
}

// The steps of one join, in milliseconds: the JoinMesh answered (the asker's dial, handshake and
// the member's code), the request listed by the member, the ApproveJoin answered.
struct JoinSteps {
  double asked_ms = 0, listed_ms = 0, approved_ms = 0;
};

double ms_since(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
}

// `joining` asks to join `member` by address, and `member` approves the request from it.
bool join(Member& joining, Member& member, JoinSteps& steps) {
  auto step = std::chrono::steady_clock::now();
  const json asked = joining.node->ask(R"({"type":"JoinMesh","data":"127.0.0.1:)" +
                                       std::to_string(member.port) + R"("})");
  if (asked.value("type", "") != "Join") return false;
  steps.asked_ms = ms_since(step);
  step = std::chrono::steady_clock::now();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    const json listed = member.node->ask(R"({"type":"ListJoinRequests"})");
    for (const json& r : listed.at("data"))
      if (r.at("node_id") == joining.id) {
        steps.listed_ms = ms_since(step);
        step = std::chrono::steady_clock::now();
        const std::uint64_t id = r.at("id");
        const bool ok = member.node->ask(R"({"type":"ApproveJoin","data":)" + std::to_string(id) +
                                         "}") == json({{"type", "Ok"}});
        steps.approved_ms = ms_since(step);
        return ok;
      }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void Group(benchmark::State& state) {
  const auto group_size = static_cast<int>(state.range(0));
  if (::geteuid() != 0 || !own_network()) {
    state.SkipWithError("a network namespace of its own takes root");
    return;
  }
  base::testing::TempFolder root;
  std::vector<Member> members;
  std::vector<pid_t> pids;
  for (int i = 0; i < group_size; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "node-%02d", i);
    Member m{id, free_port(), std::make_unique<ConsoleNode>(root.path(), id), nullptr};
    m.folder->configure(m.id, m.port);
    m.node = std::make_unique<Running>(*m.folder);
    m.pid = newest_core_pid(pids);
    pids.push_back(m.pid);
    members.push_back(std::move(m));
  }
  for (auto _ : state) {
    std::vector<bench::ProcessCounters> at_start;
    for (const Member& m : members) at_start.push_back(bench::ProcessCounters::of(m.pid));
    const std::uint64_t sent_at_start = udp_datagrams_sent();
    const auto first_join = std::chrono::steady_clock::now();
    std::vector<double> asked, listed, approved;
    for (int i = 1; i < group_size; ++i) {
      JoinSteps steps;
      if (!join(members[i], members[0], steps)) {
        state.SkipWithError("a join was not approved");
        return;
      }
      asked.push_back(steps.asked_ms);
      listed.push_back(steps.listed_ms);
      approved.push_back(steps.approved_ms);
    }
    state.counters["joined_s"] = seconds_since(first_join);
    double joined_cpu_us = 0;
    for (std::size_t i = 0; i < members.size(); ++i)
      joined_cpu_us += bench::ProcessCounters::of(members[i].pid).cpu_us - at_start[i].cpu_us;
    state.counters["joined_cpu_s"] = joined_cpu_us / 1e6;
    state.counters["joined_sponsor_cpu_s"] =
        (bench::ProcessCounters::of(members[0].pid).cpu_us - at_start[0].cpu_us) / 1e6;
    state.counters["join_asked_ms"] = median(asked);
    state.counters["join_listed_ms"] = median(listed);
    state.counters["join_approved_ms"] = median(approved);
    for (Member& m : members) {
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (!connected_to_all(*m.node, m.id, members)) {
        if (std::chrono::steady_clock::now() > until) {
          const json status = m.node->ask(get_status);
          const std::string phase =
              status.is_null() ? "no status" : status.at("data").at("mesh_phase").dump();
          state.SkipWithError(("the Group did not connect: " + m.id + " shows " + phase).c_str());
          return;
        }
        std::this_thread::sleep_for(5ms);
      }
    }
    state.counters["connected_s"] = seconds_since(first_join);
    double connect_cpu_us = 0;
    for (std::size_t i = 0; i < members.size(); ++i)
      connect_cpu_us += bench::ProcessCounters::of(members[i].pid).cpu_us - at_start[i].cpu_us;
    state.counters["connect_cpu_s"] = connect_cpu_us / 1e6;
    state.counters["connect_datagrams_per_link"] =
        static_cast<double>(udp_datagrams_sent() - sent_at_start) /
        (group_size * (group_size - 1) / 2.0);

    const auto changed = std::chrono::steady_clock::now();
    members[0].node->ask(
        R"({"type":"SetHopSettings","data":{"hop_speed":1234.0,"system_transitions":false,)"
        R"("corner_drift":false,"corner_tilt":true,"physical_portal_size":true}})");
    for (Member& m : members) {
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (m.node->ask(R"({"type":"GetMeshSettings"})").at("data").at("hop_speed") != 1234.0) {
        if (std::chrono::steady_clock::now() > until) {
          state.SkipWithError("the setting did not reach every Node");
          return;
        }
        std::this_thread::sleep_for(2ms);
      }
    }
    state.counters["setting_s"] = seconds_since(changed);

    std::this_thread::sleep_for(12s);
    std::vector<bench::ProcessCounters> before;
    for (const Member& m : members) before.push_back(bench::ProcessCounters::of(m.pid));
    const std::uint64_t sent_before = udp_datagrams_sent();
    const auto idle_from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    const double idle_s = seconds_since(idle_from);
    const std::uint64_t sent = udp_datagrams_sent() - sent_before;
    double cpu_us = 0;
    std::uint64_t switches = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const auto after = bench::ProcessCounters::of(members[i].pid);
      cpu_us += after.cpu_us - before[i].cpu_us;
      switches += after.context_switches - before[i].context_switches;
    }
    state.counters["idle_cpu_pct_per_node"] = cpu_us / 1e6 / idle_s / group_size * 100;
    state.counters["datagrams_per_s_per_node"] = static_cast<double>(sent) / idle_s / group_size;
    state.counters["ctx_per_datagram"] =
        sent ? static_cast<double>(switches) / static_cast<double>(sent) : 0;
    state.counters["threads_per_node"] = bench::ProcessCounters::of(members[0].pid).threads;
    state.counters["load1"] = bench::load_average();
  }
}
BENCHMARK(Group)->Arg(16)->Arg(32)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
