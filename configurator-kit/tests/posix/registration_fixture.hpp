#pragma once
// A machine of its own for the registration tests: Program Files, ProgramData, the user's and the
// shared data folders and the service socket under one temporary root, an install folder holding
// the registration program and the built quillmere-core (hard links, so the programs run from
// there), and child processes started with that environment.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/configurator_kit/registration_system.hpp"
#include "registration/posix/linux_system.hpp"

extern char** environ;

namespace quillmere::configurator_kit::testing {

namespace fs = std::filesystem;

inline void write_text(const fs::path& path, std::string_view text, fs::perms mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

struct Machine {
  base::testing::TempFolder temp;
  fs::path root = temp.path();
  fs::path program_files = root / "pf";
  fs::path install = program_files / "Quillmere";
  fs::path program_data = root / "pd";
  fs::path socket = root / "q.sock";

  Machine() {
    // Others may enter: the unprivileged children run the programs from here.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(install);
    fs::create_directories(program_data);
  }

  // The three program files: the registration program, the real service program, a portal file.
  void install_programs() const {
    fs::create_hard_link(QUILLMERE_REGISTRATION_CHILD, install / "quillmere");
    fs::create_hard_link(QUILLMERE_CORE, install / "quillmere-core");
    write_text(install / "quillmere-portal", "", fs::perms::owner_all);
  }

  linux_registration::Paths paths() const {
    return {program_data / "quillmere-services", program_data / "quillmere",
            root / "home" / "applications" / "quillmere-link.desktop",
            root / "share" / "applications" / "quillmere.desktop"};
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      if (name != "ProgramFiles" && name != "ProgramData" && name != "XDG_DATA_HOME" &&
          name != "XDG_DATA_DIRS" && name != "QUILLMERE_IPC" && name != "SPDLOG_LEVEL" &&
          name != "QUILLMERE_UPDATE_URL")
        env.push_back(entry);
    }
    env.push_back("ProgramFiles=" + program_files.string());
    env.push_back("ProgramData=" + program_data.string());
    env.push_back("XDG_DATA_HOME=" + (root / "home").string());
    env.push_back("XDG_DATA_DIRS=" + (root / "share").string());
    env.push_back("QUILLMERE_IPC=" + socket.string());
    env.push_back("SPDLOG_LEVEL=warn");
    env.push_back("QUILLMERE_UPDATE_URL=");
    return env;
  }
};

// A started child: its exit code within the limit (none: still running, then killed).
class Child {
 public:
  Child(const fs::path& program, const std::vector<std::string>& arguments,
        const std::vector<std::string>& environment, std::optional<uid_t> uid = std::nullopt) {
    std::vector<std::string> args{program.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0))
        ::_exit(120);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(121);
    }
  }
  ~Child() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::optional<int> exit_code(std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        if (WIFEXITED(status)) code_ = WEXITSTATUS(status);
      } else if (std::chrono::steady_clock::now() > until) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return code_;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  std::optional<int> code_;
};

}  // namespace quillmere::configurator_kit::testing
