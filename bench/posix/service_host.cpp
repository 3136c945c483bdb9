// The service host's two latencies. Stop: quillmere-core --windows-service in the foreground,
// from SIGTERM to the process's exit with its stopped report (goal: under 1.5 s), next to exec of
// a mode that ends at once. Helper restart: from killing the session helper to the next helper
// being attached by the supervision loop (goal: about 1 s, the loop's pause after a helper
// ended), next to starting a helper directly.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillmere/service/config.hpp"
#include "quillmere/service/simulated_host.hpp"
#include "spawn_core.hpp"

using namespace quillmere;
using namespace quillmere::service::windows_host;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Folder {
  fs::path path = fs::temp_directory_path() / ("bench-service-" + std::to_string(::getpid()));
  Folder() {
    fs::remove_all(path);
    fs::create_directories(path / "pd" / "quillmere");
    fs::permissions(path, fs::perms::owner_all);
    fs::permissions(path / "pd" / "quillmere", fs::perms::owner_all);
    domain::NodeConfig config;
    config.node_id = "bench";
    config.bind = *base::SocketAddr::parse("127.0.0.1:0");
    (void)service::config::save(path / "pd" / "quillmere", config);
  }
  ~Folder() { fs::remove_all(path); }
};

// quillmere-core with its standard output on a pipe.
struct Core {
  pid_t pid = -1;
  int out = -1;
  Core(const std::vector<std::string>& arguments, const Folder& folder) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    pid = bench::spawn_core(arguments,
                            {"ProgramData=" + (folder.path / "pd").string(),
                             "QUILLMERE_IPC=" + (folder.path / "core.sock").string(),
                             "SPDLOG_LEVEL=off", "QUILLMERE_UPDATE_URL="},
                            ends[1]);
    ::close(ends[1]);
    out = ends[0];
  }
  ~Core() {
    if (out >= 0) ::close(out);
  }
  // Reads standard output until it holds `text`.
  bool wait_for(std::string_view text, std::chrono::seconds limit) {
    std::string seen;
    const auto until = Clock::now() + limit;
    while (seen.find(text) == std::string::npos && Clock::now() < until) {
      pollfd ready{out, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(out, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    return seen.find(text) != std::string::npos;
  }
  int wait_exit() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
};

void BM_ServiceStopLatency(benchmark::State& state) {
  Folder folder;
  for (auto _ : state) {
    Core core({"--windows-service"}, folder);
    if (core.pid < 0 || !core.wait_for("state=4 ", std::chrono::seconds(20))) {
      state.SkipWithError("the service did not report running");
      break;
    }
    // The Node and its pipe are up once the socket is there.
    for (int i = 0; i < 1000 && !fs::exists(folder.path / "core.sock"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto begin = Clock::now();
    ::kill(core.pid, SIGTERM);
    const bool stopped = core.wait_for("state=1 ", std::chrono::seconds(10));
    core.wait_exit();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    if (!stopped) {
      state.SkipWithError("no stopped report");
      break;
    }
  }
}
BENCHMARK(BM_ServiceStopLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ExecToExitReference(benchmark::State& state) {
  Folder folder;
  for (auto _ : state) {
    const auto begin = Clock::now();
    Core core({"--windows-toast"}, folder);
    core.wait_exit();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
  }
}
BENCHMARK(BM_ExecToExitReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A link slot that reads the helper's first line (its pid) on every attach.
class TimingLink final : public HelperLink {
 public:
  void attach(OwnedPipe from_helper, OwnedPipe to_helper) override {
    std::string line;
    char c;
    while (::read(static_cast<int>(from_helper.get()), &c, 1) == 1 && c != '\n') line += c;
    std::lock_guard lock(mutex_);
    from_ = std::move(from_helper);
    to_ = std::move(to_helper);
    const auto at = line.find("pid=");
    pid_ = at == std::string::npos ? -1 : std::stoi(line.substr(at + 4));
    attached_at_ = Clock::now();
    ++attaches_;
    changed_.notify_all();
  }
  void detach() override {
    std::lock_guard lock(mutex_);
    from_ = OwnedPipe();
    to_ = OwnedPipe();
  }
  // Waits for attach number `count`; its pid and instant.
  std::optional<std::pair<pid_t, Clock::time_point>> wait_attach(int count) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return attaches_ >= count; }))
      return std::nullopt;
    return std::pair{pid_, attached_at_};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  OwnedPipe from_, to_;
  pid_t pid_ = -1;
  Clock::time_point attached_at_;
  int attaches_ = 0;
};

void BM_HelperRestartLatency(benchmark::State& state) {
  Folder folder;
  auto link = std::make_shared<TimingLink>();
  auto manager = std::make_shared<SimulatedServiceManager>();
  SimulatedHostSystem::Options options;
  options.program = fs::path(QUILLMERE_SESSION_HELPER_STUB);
  options.event_scope = folder.path.string();
  HostParts parts{manager,
                  std::make_shared<SimulatedHostSystem>(options),
                  std::make_shared<SimulatedSessions>(),
                  real_helper_processes(),
                  {},
                  [](NodeThreadInputs in) -> std::expected<void, HostError> {
                    while (!in.stop.try_select())
                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    return {};
                  },
                  link};
  std::thread service([&] { (void)dispatch_service(std::move(parts)); });
  int attaches = 1;
  auto current = link->wait_attach(attaches);
  for (auto _ : state) {
    if (!current) {
      state.SkipWithError("no helper was attached");
      break;
    }
    const auto begin = Clock::now();
    ::kill(current->first, SIGKILL);
    current = link->wait_attach(++attaches);
    if (current)
      state.SetIterationTime(std::chrono::duration<double>(current->second - begin).count());
  }
  manager->send_control(control_stop);
  service.join();
}
BENCHMARK(BM_HelperRestartLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The reference: starting a helper directly, to its first line.
void BM_HelperStartReference(benchmark::State& state) {
  SimulatedSessions sessions;
  auto processes = real_helper_processes();
  TimingLink link;
  int attaches = 0;
  for (auto _ : state) {
    const auto begin = Clock::now();
    auto helper =
        launch_session_helper(sessions, *processes, QUILLMERE_SESSION_HELPER_STUB,
                              fs::path("C:\\Windows") / "System32" / "winlogon.exe", link, 1);
    auto attached = link.wait_attach(++attaches);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    if (!helper || !attached) {
      state.SkipWithError("the helper did not start");
      break;
    }
  }
}
BENCHMARK(BM_HelperStartReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
