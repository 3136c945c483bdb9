// The Portal renderer as a child process, its launch, and its supervision end to end.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "quillmere/base/log.hpp"
#include "quillmere/platform/portal_guard.hpp"
#include "quillmere/platform/windows_portal_output.hpp"
#include "quillmere/renderer/program.hpp"

namespace quillmere::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path renderer_path() { return QUILLMERE_PORTAL_RENDERER; }

// The renderer started with a pipe on standard input, standard error captured and the status
// pipe on fd 3.
class RendererChild {
 public:
  RendererChild() {
    int in[2], err[2], status[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(status, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_adddup2(&fa, status[1], 3);
    std::string path = renderer_path().string();
    std::string variable = std::string(renderer::status_fd_variable) + "=3";
    char* argv[] = {path.data(), nullptr};
    char* envp[] = {variable.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, envp), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(err[1]);
    ::close(status[1]);
    input_ = in[1];
    error_ = err[0];
    status_ = status[0];
  }
  ~RendererChild() {
    close_input();
    ::close(error_);
    ::close(status_);
    if (!waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void write(std::string_view bytes) {
    ASSERT_EQ(::write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  struct End {
    int exit_code = -1;
    std::optional<std::uint32_t> status;
    std::string error;
  };
  // Waits for the end (at most 20 s).
  End wait() {
    End end;
    int wstatus = 0;
    for (int i = 0; i < 4000; ++i) {
      if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
        waited_ = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (!waited_) return end;
    end.exit_code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    unsigned char b[4];
    if (::read(status_, b, 4) == 4) {
      end.status = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    }
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(error_, buf, sizeof buf)) > 0)
      end.error.append(buf, static_cast<std::size_t>(n));
    return end;
  }

 private:
  pid_t pid_ = 0;
  int input_ = -1, error_ = -1, status_ = -1;
  bool waited_ = false;
};

std::string nested(int levels) {
  return "{\"Draw\":" + std::string(static_cast<std::size_t>(levels - 1), '[') +
         std::string(static_cast<std::size_t>(levels - 1), ']') + "}\n";
}

TEST(PortalRenderer, ExitStatusesForItsInput) {
  struct Case {
    const char* name;
    std::string input;
    std::uint32_t status;
    std::string error_part;  // in the one "Error: " line, if any
  } cases[] = {
      {"input that ends at once", "", 0, ""},
      {"LF, CR LF, spaces after the value and a last line without LF",
       "{\"Draw\":[]}\n{\"Crossings\":[]} \t\r\n{\"Draw\":[]}", 0, ""},
      {"an empty line", "{\"Draw\":[]}\n\n", 1, "Error: "},
      {"a line of spaces", "   \n", 1, "Error: "},
      {"more text after the message", "{\"Draw\":[]} x\n", 1, "trailing"},
      {"a bare kind", "\"Draw\"\n", 1, "Error: "},
      {"bytes that are not UTF-8", "{\"Draw\":[]}\xff\n", 1, "UTF-8"},
      {"128 levels", nested(128), 1, "Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RendererChild child;
    child.write(c.input);
    child.close_input();
    const auto end = child.wait();
    EXPECT_EQ(end.status, c.status);
    EXPECT_EQ(end.exit_code, static_cast<int>(c.status));
    if (c.error_part.empty()) {
      EXPECT_EQ(end.error, "");
    } else {
      EXPECT_EQ(end.error.rfind("Error: ", 0), 0U) << end.error;
      EXPECT_NE(end.error.find(c.error_part), std::string::npos) << end.error;
      EXPECT_EQ(std::count(end.error.begin(), end.error.end(), '\n'), 1) << end.error;
    }
  }
}

std::string program_line(std::string key, std::uint64_t revision, std::string_view code) {
  return protocol::portal_messages::portal_line(protocol::portal_messages::PortalMessage::program(
      {std::move(key), revision, {{code.begin(), code.end()}}, {}}));
}

TEST(PortalRenderer, AProgramThatDoesNotCompileEndsItWithTheRevision) {
  RendererChild child;
  child.write(program_line("good", 1, "void main() { fragColor = vec4(1.0); }"));
  child.write(program_line("broken", 0x123456789, "void main() { this is not GLSL }"));
  // Input stays open: the engine, not the end of input, ends the process.
  const auto end = child.wait();
  EXPECT_EQ(end.status, 0xF3456789U);
  EXPECT_EQ(end.exit_code, 0x89);
  EXPECT_EQ(end.error, "");
}

// ---- the launch

std::optional<pid_t> child_named(std::string_view comm) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    const auto open = line.find('(');
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && line.substr(open + 1, close - open - 1) == comm) {
      return static_cast<pid_t>(std::stoi(name));
    }
  }
  return std::nullopt;
}

TEST(RendererLaunch, OnlyThePipesAreInherited) {
  // A descriptor this process holds open without close-on-exec.
  const fs::path held_path =
      fs::temp_directory_path() / fmt::format("quillmere-held-{:08x}", std::random_device{}());
  const int held = ::open(held_path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(held, 0);
  auto launcher = platform::process_launcher(renderer_path());
  auto renderer = launcher->launch(platform::RendererDesktop::Default);
  ASSERT_TRUE(renderer);
  std::optional<pid_t> pid;
  for (int i = 0; i < 400 && !pid; ++i) {
    pid = child_named("quillmere-porta");
    if (!pid) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(pid);
  std::map<int, std::string> fds;
  for (int i = 0; i < 400; ++i) {
    fds.clear();
    for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(*pid) / "fd")) {
      // A descriptor a starting thread closes again is gone by the time its link is read.
      std::error_code gone;
      const auto target = fs::read_symlink(e.path(), gone);
      if (!gone) fds[std::stoi(e.path().filename().string())] = target.string();
    }
    // Mesa's threads may still be opening their own files; wait for the program to settle on
    // reading its input.
    if (fds.size() >= 4) break;
    std::this_thread::sleep_for(5ms);
  }
  ::close(held);
  fs::remove(held_path);
  ASSERT_TRUE(fds.contains(0) && fds.contains(1) && fds.contains(2) && fds.contains(3));
  EXPECT_EQ(fds[0].rfind("pipe:", 0), 0U);
  EXPECT_EQ(fds[1], fds[0]);
  EXPECT_EQ(fds[2], fds[0]);
  EXPECT_EQ(fds[3].rfind("pipe:", 0), 0U);
  EXPECT_NE(fds[3], fds[0]);
  for (const auto& [fd, target] : fds) {
    if (fd > 3) {
      EXPECT_NE(target, held_path.string()) << fd;
    }
  }
  EXPECT_FALSE((*renderer)->exited());
  (*renderer)->end();
  EXPECT_TRUE((*renderer)->exited());
}

// ---- supervision end to end

TEST(RendererSupervision, AProgramTheRendererCannotLoadComesBackAsAFailure) {
  auto supervisor = platform::start_portal_supervisor(
      platform::process_launcher(renderer_path()), std::make_shared<platform::SimulatedSession>());
  ASSERT_TRUE(supervisor);
  platform::GuardedPortalOutput output(
      std::make_shared<platform::WindowsPortalOutput>(*supervisor));
  supervisor->reset();
  base::log::TestSink sink;
  const std::string good = "void main() { fragColor = vec4(1.0); }";
  const std::string bad = "void main() { gl_FragColor = vec4(1.0); }";  // not GLSL ES 3.00
  output.program({"good", 1, {{good.begin(), good.end()}}, {}});
  output.program({"broken", 2, {{bad.begin(), bad.end()}}, {}});
  std::vector<protocol::portal_messages::PortalFailure> failures;
  for (int i = 0; i < 2000 && failures.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    failures = output.take_failures();
  }
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0], (protocol::portal_messages::PortalFailure{
                             "broken", 2, "the renderer could not load the program"}));
  EXPECT_TRUE(sink.contains(base::log::Level::Warn, "quillmere_secure_desktop",
                            "Windows portal renderer could not use a program"));
  // The renderer is started again without it and keeps running.
  const auto starts = [&] {
    return sink
        .find(base::log::Level::Debug, "quillmere_secure_desktop",
              "started Windows portal renderer")
        .size();
  };
  for (int i = 0; i < 300 && starts() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(starts(), 2U);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(output.take_failures().empty());
}

}  // namespace
}  // namespace quillmere::platform
