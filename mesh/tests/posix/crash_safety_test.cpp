// A writer process that rewrites mesh.json through the replica in a loop is killed with SIGKILL at
// random moments. Every time, the file must load and hold one complete write: the last one the
// writer reported, or the one it was writing when it died.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "quillmere/mesh/data_dir.hpp"
#include "quillmere/mesh/replica_storage.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace quillmere;

namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of the child's standard output
};

Child spawn_writer(const fs::path& file) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::string program = QUILLMERE_CRASH_WRITER;
  std::string path = file.string();
  char* argv[] = {program.data(), path.data(), nullptr};
  Child child;
  EXPECT_EQ(::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  child.out = pipe_fds[0];
  return child;
}

// Reads the child's output to its end and returns the last generation it reported.
std::optional<std::uint64_t> last_reported(int fd) {
  std::string all;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buffer, static_cast<std::size_t>(n));
  }
  auto end = all.rfind('\n');
  if (end == std::string::npos) return std::nullopt;
  auto begin = all.rfind('\n', end - 1);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return std::stoull(all.substr(begin, end - begin));
}

// The counter of the one write the file holds, when every register carries it.
std::optional<std::uint64_t> complete_write(const mesh::storage::StoredReplica& stored) {
  if (stored.registers.empty())
    return stored.counter == 0 ? std::optional<std::uint64_t>(0) : std::nullopt;
  for (const auto& reg : stored.registers) {
    const auto* entry = reg.value.get_if<protocol::registers::RegisterKind::Screen>();
    if (entry == nullptr || reg.version.counter != stored.counter ||
        entry->screen.x != static_cast<double>(stored.counter)) {
      return std::nullopt;
    }
  }
  return stored.counter;
}

TEST(CrashSafety, KilledWriterLeavesOldOrNewContent) {
  char tmpl[] = "/tmp/quillmere-crash-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path file = dir / "mesh.json";

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 40000);
  std::uint64_t committed = 0;  // the write the file held before the round
  int landed_mid_write = 0;
  for (int round = 0; round < 40; ++round) {
    Child child = spawn_writer(file);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself in round " << round;
    auto reported = last_reported(child.out);
    ::close(child.out);

    auto loaded = mesh::storage::load(file);
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().text();
    ASSERT_EQ(loaded->registers.size(), committed == 0 && loaded->counter == 0 ? 0u : 300u);
    auto generation = complete_write(*loaded);
    ASSERT_TRUE(generation) << "mixed file in round " << round;
    // Either the last finished write, or the one in flight when the kill landed.
    const std::uint64_t last_done = reported.value_or(committed);
    EXPECT_TRUE(*generation == last_done || *generation == last_done + 1)
        << "round " << round << ": file holds " << *generation << ", last reported " << last_done;
    if (*generation == last_done + 1) ++landed_mid_write;
    committed = *generation;
  }
  std::printf("rounds: %d, writes: %llu, kills between rename and report: %d\n", 40,
              static_cast<unsigned long long>(committed), landed_mid_write);

  // The kills left temporary files behind; the next start removes them, and only them.
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(dir)) left += entry.path().extension() == ".tmp";
  std::printf("temporary files left by the kills: %zu\n", left);
  const bool stored = fs::exists(file);
  ASSERT_TRUE(mesh::data_dir::ensure(dir));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, stored ? std::vector<std::string>{"mesh.json"} : std::vector<std::string>{});
  EXPECT_TRUE(mesh::storage::load(file));
  fs::remove_all(dir);
}

}  // namespace
