// One Configurator per user and session, with real processes and sockets: the second start
// hands its launch over and exits 0, the listener's frame rules seen from a raw client, a lock
// left behind, a pipe served by another user, and the legacy lock files.
#include "quillmere/configurator_kit/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "quillmere/base/testing/child_process.hpp"
#include "quillmere/base/testing/temp_folder.hpp"

extern char** environ;

namespace quillmere::configurator_kit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = InstanceError::Kind;

// What the running instance's handler received.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ConfiguratorInstance::Argument> arguments;

  ConfiguratorInstance::Handler handler() {
    return [this](const ConfiguratorInstance::Argument& a) {
      std::lock_guard lock(mutex);
      arguments.push_back(a);
      changed.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return arguments.size() >= count; });
  }
};

struct Instance {
  base::testing::TempFolder folder;
  fs::path lock = folder.path() / "configurator-1-1000.lock";
  std::string pipe = (folder.path() / "launch.sock").string();
  Received received;
  std::unique_ptr<ConfiguratorInstance> first;

  Instance() {
    auto started = ConfiguratorInstance::start_or_forward(lock, pipe, std::nullopt,
                                                          received.handler(), 3000ms);
    EXPECT_TRUE(started && *started) << (started ? "forwarded" : started.error().message);
    if (started) first = std::move(*started);
  }
};

// A raw client of the launch pipe.
int connect_raw(const std::string& path) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

// Every byte the other end sends until it closes (at most 5 s).
std::string read_to_end(int fd) {
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out;
  char buffer[64];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, n);
  return out;
}

// Started as the kit's test program with the variables below: the second start of a
// Configurator. Exit 0: handed over; 2: took the lock itself; 1: failed.
TEST(LaunchForwardChild, SecondStart) {
  const char* lock = std::getenv("QUILLMERE_TEST_LAUNCH_LOCK");
  const char* pipe = std::getenv("QUILLMERE_TEST_LAUNCH_PIPE");
  if (lock == nullptr || pipe == nullptr) GTEST_SKIP() << "run only as the second process";
  std::optional<std::string> argument;
  if (const char* a = std::getenv("QUILLMERE_TEST_LAUNCH_ARGUMENT")) argument = a;
  auto started = ConfiguratorInstance::start_or_forward(lock, pipe, argument, nullptr, 3000ms);
  ::_exit(!started ? 1 : *started ? 2 : 0);
}

int run_second_start(const Instance& instance, std::optional<std::string> argument) {
  std::vector<std::string> variables = {"QUILLMERE_TEST_LAUNCH_LOCK=" + instance.lock.string(),
                                        "QUILLMERE_TEST_LAUNCH_PIPE=" + instance.pipe};
  if (argument) variables.push_back("QUILLMERE_TEST_LAUNCH_ARGUMENT=" + *argument);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (auto& v : variables) env.push_back(v.data());
  env.push_back(nullptr);
  std::string program = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=LaunchForwardChild.SecondStart";
  char* argv[] = {program.data(), filter.data(), nullptr};
  // The child's own test report would only clutter this one's.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ConfiguratorInstance, ASecondStartHandsItsLinkToTheFirstAndExitsZero) {
  Instance instance;
  ASSERT_TRUE(instance.first);
  EXPECT_EQ(run_second_start(instance, "quillmere://join?x=1"), 0);
  EXPECT_EQ(run_second_start(instance, std::nullopt), 0);
  ASSERT_TRUE(instance.received.wait_for(2));
  EXPECT_EQ(instance.received.arguments,
            (std::vector<ConfiguratorInstance::Argument>{"quillmere://join?x=1", std::nullopt}));
  // Once the first has gone, the next start takes over.
  instance.first->dispose();
  EXPECT_EQ(run_second_start(instance, std::nullopt), 2);
}

TEST(ConfiguratorInstance, TheListenerAcknowledgesWholeFramesAndDropsOversizedOnes) {
  Instance instance;
  ASSERT_TRUE(instance.first);
  struct Case {
    const char* name;
    std::string sent;
    std::string answer;
    std::optional<ConfiguratorInstance::Argument> received;
  };
  const std::string full(512, 'q');
  const Case cases[] = {
      {"length 0", std::string("\0\0", 2), "\x01", std::optional<std::string>()},
      {"512 bytes", std::string("\x02\x00", 2) + full, "\x01", full},
      {"513 announced", std::string("\x02\x01", 2) + full + "q", "", std::nullopt},
      {"ends inside the argument", std::string("\x00\x05", 2) + "ab", "", std::nullopt},
  };
  std::size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_raw(instance.pipe);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.sent.size()));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_to_end(fd), c.answer);
    ::close(fd);
    if (c.received) {
      ASSERT_TRUE(instance.received.wait_for(++expected));
      EXPECT_EQ(instance.received.arguments.back(), *c.received);
    }
  }
  // The sender refuses a too long argument itself, without writing.
  const auto too_long = ConfiguratorInstance::forward(instance.pipe, std::string(513, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, Kind::InvalidData);
  // The dropped connections cost nothing: a real hand-over still goes through.
  EXPECT_TRUE(ConfiguratorInstance::forward(instance.pipe, "after"));
  ASSERT_TRUE(instance.received.wait_for(expected + 1));
  EXPECT_EQ(instance.received.arguments.size(), expected + 1);
}

// Senders that connect and send nothing hold up only themselves: a real start behind twenty of
// them is served at once, not after their 3 s each.
TEST(ConfiguratorInstance, IdleConnectionsDoNotHoldUpARealStart) {
  Instance instance;
  ASSERT_TRUE(instance.first);
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(connect_raw(instance.pipe));
    ASSERT_GE(idle.back(), 0);
  }
  const auto start = std::chrono::steady_clock::now();
  const auto forwarded = ConfiguratorInstance::forward(instance.pipe, "real");
  EXPECT_TRUE(forwarded) << forwarded.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  ASSERT_TRUE(instance.received.wait_for(1));
  EXPECT_EQ(instance.received.arguments[0], "real");
  for (const int fd : idle) ::close(fd);
}

// An environment variable set for one test and put back as it was.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* was = std::getenv(name)) was_ = was;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (was_)
      ::setenv(name_, was_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> was_;
};

// Without a runtime folder the launch sockets live in a folder of the user's own state folder
// that only the user may enter; a shared folder such as /tmp, where another user could make the
// folder first, is never used. A folder opened up to others is refused with the reason.
TEST(ConfiguratorInstance, WithoutARuntimeFolderTheSocketsLiveInTheUsersOwnStateFolder) {
  base::testing::TempFolder state;
  ScopedVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedVariable state_home("XDG_STATE_HOME", state.path().string());
  const fs::path lock = state.path() / "configurator-1-1000.lock";
  const std::string pipe = "quillmere-configurator-1-1000";
  Received received;
  auto first =
      ConfiguratorInstance::start_or_forward(lock, pipe, std::nullopt, received.handler(), 3000ms);
  ASSERT_TRUE(first && *first);
  auto second = ConfiguratorInstance::start_or_forward(lock, pipe, "handed", nullptr, 3000ms);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(*second);
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.arguments[0], "handed");

  const fs::path folder = state.path() / "quillmere" / "launch";
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_socket(folder / pipe));

  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  const auto refused = ConfiguratorInstance::forward(pipe, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::AccessDenied);
  EXPECT_EQ(refused.error().message,
            "the launch pipe's folder " + folder.string() + " is not this user's alone");
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
}

// A server of the test's own that reads the frame and answers what the case says.
class FakeListener {
 public:
  FakeListener(std::string path, std::string answer, bool hold = false) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this, answer, hold] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[600];
      (void)::recv(client, buffer, sizeof buffer, 0);
      if (!answer.empty()) (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (hold) std::this_thread::sleep_for(3500ms);
      ::close(client);
    });
  }
  ~FakeListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
};

TEST(ConfiguratorInstance, ForwardFailsWithoutTheAcknowledgementByte) {
  base::testing::TempFolder folder;
  const std::string pipe = (folder.path() / "launch.sock").string();
  struct Case {
    const char* name;
    std::string answer;
    bool hold;
    Kind kind;
  };
  const Case cases[] = {
      {"closed without answer", "", false, Kind::Io},
      {"another byte", "\x02", false, Kind::Io},
      {"no answer within 3 s", "", true, Kind::Timeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeListener listener(pipe, c.answer, c.hold);
    const auto forwarded = ConfiguratorInstance::forward(pipe, "x");
    ASSERT_FALSE(forwarded);
    EXPECT_EQ(forwarded.error().kind, c.kind);
    if (c.kind == Kind::Io) {
      EXPECT_EQ(forwarded.error().message, "The Configurator did not acknowledge the launch.");
    }
  }
}

TEST(ConfiguratorInstance, ALockLeftBehindIsTakenAndAHeldOneThatDoesNotAnswerFails) {
  base::testing::TempFolder folder;
  const fs::path lock = folder.path() / "state" / "configurator-1-0.lock";
  const std::string pipe = (folder.path() / "launch.sock").string();
  fs::create_directories(lock.parent_path());
  std::ofstream(lock) << "";  // left by a Configurator that crashed
  {
    auto started =
        ConfiguratorInstance::start_or_forward(lock, pipe, std::nullopt, nullptr, 1000ms);
    ASSERT_TRUE(started && *started);
  }
  EXPECT_TRUE(fs::exists(lock));  // never deleted
  // Held by a process that does not listen: retried until the limit, then an I/O failure.
  const int held = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const auto start = std::chrono::steady_clock::now();
  auto started = ConfiguratorInstance::start_or_forward(lock, pipe, "x", nullptr, 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, Kind::Io);
  EXPECT_EQ(started.error().message, "The Configurator is running but does not answer.");
  EXPECT_TRUE(started.error().cause);
  ::close(held);
}

TEST(ConfiguratorInstance, APipeServedByAnotherUserIsRefused) {
  if (!base::testing::running_as_root()) GTEST_SKIP() << "needs root to serve as another user";
  base::testing::TempFolder folder;
  const std::string pipe = (folder.path() / "launch.sock").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Bound as root in the test's folder, listening as nobody: the socket's credentials are
    // those of its listen().
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, pipe.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    if (::setgid(base::testing::nobody) != 0 || ::setuid(base::testing::nobody) != 0) ::_exit(4);
    if (::listen(fd, 4) != 0) ::_exit(5);
    (void)!::write(ready[1], "r", 1);
    // Serves every client until the test ends it.
    for (;;) {
      const int client = ::accept(fd, nullptr, nullptr);
      char buffer[16];
      while (client >= 0 && ::recv(client, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(client);
    }
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const auto forwarded = ConfiguratorInstance::forward(pipe, "quillmere://join");
  ASSERT_FALSE(forwarded);
  EXPECT_EQ(forwarded.error().kind, Kind::AccessDenied);
  EXPECT_NE(forwarded.error().message.find("another user"), std::string::npos);
  // Not retried as a busy Configurator: start_or_forward hands the refusal on at once.
  const fs::path lock = folder.path() / "held.lock";
  const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto started = ConfiguratorInstance::start_or_forward(lock, pipe, std::nullopt, nullptr, 3000ms);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, Kind::AccessDenied);
  ::close(held);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(ConfiguratorInstance, DeletesOnlyTheLegacyLockFilesOfTheFolderItself) {
  base::testing::TempFolder folder;
  const auto& f = folder.path();
  fs::create_directories(f / "sub");
  for (const char* name : {"setup-1.lock", "setup-.lock", "setup-1.lock.bak", "other.lock",
                           "configurator-1-0.lock", "sub/setup-2.lock"})
    std::ofstream(f / name) << "";
  ConfiguratorInstance::delete_legacy_locks(f);
  EXPECT_FALSE(fs::exists(f / "setup-1.lock"));
  EXPECT_FALSE(fs::exists(f / "setup-.lock"));
  for (const char* kept :
       {"setup-1.lock.bak", "other.lock", "configurator-1-0.lock", "sub/setup-2.lock"})
    EXPECT_TRUE(fs::exists(f / kept)) << kept;
  ConfiguratorInstance::delete_legacy_locks(f / "missing");  // nothing to list: nothing happens
}

}  // namespace
}  // namespace quillmere::configurator_kit
