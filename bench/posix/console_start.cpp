// How long a console Node takes from exec to its socket accepting a connection, with a replica of
// 1,000 registers (goal: under 200 ms). Reference in the same run: exec of the same program in a
// mode that ends at once, which is what starting any process of this size costs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quillmere/mesh/replica_storage.hpp"
#include "quillmere/service/config.hpp"
#include "spawn_core.hpp"

using namespace quillmere;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Folder {
  fs::path path = fs::temp_directory_path() / ("bench-console-" + std::to_string(::getpid()));
  Folder() {
    fs::remove_all(path);
    fs::create_directories(path / "data");
    fs::permissions(path, fs::perms::owner_all);
    fs::permissions(path / "data", fs::perms::owner_all);
  }
  ~Folder() { fs::remove_all(path); }
};

// A data folder whose mesh.json holds 1,000 Screen registers of 16 Nodes.
void prepare(const fs::path& data) {
  domain::NodeConfig config;
  config.node_id = "bench";
  config.bind = *base::SocketAddr::parse("127.0.0.1:0");
  (void)service::config::save(data, config);
  std::map<protocol::registers::RegisterKey, protocol::registers::Register> map;
  for (std::size_t i = 0; i < 1000; ++i) {
    domain::Screen s =
        domain::Screen::new_assumed("node-" + std::to_string(i % 16), double(i) * 700.0, 40);
    s.id = "screen-" + std::to_string(i);
    protocol::registers::Register reg{
        protocol::registers::RegisterKey::screen(s.id),
        protocol::registers::RegisterValue::screen({s, true, false, double(i)}),
        protocol::registers::Version{1, "node-0"}};
    map.emplace(reg.key, reg);
  }
  (void)mesh::storage::store(data / "mesh.json", mesh::storage::encode_on_disk(1, map));
}

pid_t spawn(const std::vector<std::string>& arguments, const Folder& folder) {
  return bench::spawn_core(arguments, {"QUILLMERE_DATA_DIR=" + (folder.path / "data").string(),
                                       "QUILLMERE_IPC=" + (folder.path / "core.sock").string(),
                                       "SPDLOG_LEVEL=off", "QUILLMERE_UPDATE_URL="});
}

bool connects(const fs::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

void BM_ExecToSocketAccepts(benchmark::State& state) {
  Folder folder;
  prepare(folder.path / "data");
  for (auto _ : state) {
    const auto begin = Clock::now();
    const pid_t pid = spawn({}, folder);
    if (pid < 0) {
      state.SkipWithError("could not start quillmere-core");
      break;
    }
    bool accepted = false;
    while (Clock::now() - begin < std::chrono::seconds(10)) {
      if ((accepted = connects(folder.path / "core.sock"))) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!accepted) {
      state.SkipWithError("the socket did not accept a connection");
      break;
    }
  }
}
BENCHMARK(BM_ExecToSocketAccepts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The reference: the same program started in a mode that fails at once (the toast helper without
// its notice).
void BM_ExecToExitReference(benchmark::State& state) {
  Folder folder;
  for (auto _ : state) {
    const auto begin = Clock::now();
    const pid_t pid = spawn({"--windows-toast"}, folder);
    int status = 0;
    ::waitpid(pid, &status, 0);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
  }
}
BENCHMARK(BM_ExecToExitReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
