#pragma once

// Test support for every stored file: the hostile entries a broken disk or another user can leave
// in place of a stored file or its data folder, one table driven the same way for each file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/base/testing/child_process.hpp"
#include "quillmere/base/testing/temp_folder.hpp"

namespace quillmere::base::testing {

namespace fs = std::filesystem;

// One stored file under test.
struct StoredFileUnderTest {
  std::string name;           // the file's name in its data folder, e.g. "mesh.json"
  std::string valid_content;  // content the loader accepts; white space may follow it
  std::uint64_t max_bytes;    // the file's size limit
  bool owner_only;            // the file holds a secret: others may not read it
  // Opens the file as the system would at start; gives "" when it loaded, else the failure text.
  std::function<std::string(const fs::path& file)> load;
};

// The hostile cases, run one by one on a fresh data folder holding the valid file. Every refusal
// must name the file (or, for the folder's cases, the folder) and leave the folder as it was:
// nothing is created in the file's place and nothing is removed.
inline void check_hostile_cases(const StoredFileUnderTest& under_test) {
  enum class As { Self, Nobody };
  struct Case {
    std::string name;
    As as;
    // Changes the prepared folder; gives a reason when the case cannot be set up here.
    std::function<std::optional<std::string>(const fs::path& folder, const fs::path& file)> plant;
    std::string expected;  // part of the failure text; empty: the file loads
    bool names_folder = false;
  };
  const std::uint64_t limit = under_test.max_bytes;
  const std::string& valid = under_test.valid_content;
  auto write = [](const fs::path& p, std::string_view text, mode_t mode) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::fchmod(fd, mode) == 0 && ok;
    return ::close(fd) == 0 && ok;
  };
  auto padded = [&](const fs::path& file, std::uint64_t size) -> std::optional<std::string> {
    if (!write(file, valid + std::string(size - valid.size(), ' '), 0600)) return "write failed";
    return std::nullopt;
  };
  auto replace = [](const fs::path& file, auto make) -> std::optional<std::string> {
    fs::remove(file);
    if (make() != 0) return std::string(std::strerror(errno));
    return std::nullopt;
  };
  auto chmod = [](const fs::path& p, mode_t mode) -> std::optional<std::string> {
    if (::chmod(p.c_str(), mode) != 0) return std::string(std::strerror(errno));
    return std::nullopt;
  };
  auto give = [](const fs::path& p, uid_t uid) -> std::optional<std::string> {
    if (!running_as_root()) return "changing an owner needs root";
    if (::lchown(p.c_str(), uid, uid) != 0) return std::string(std::strerror(errno));
    return std::nullopt;
  };
  const std::string not_regular = ", not a regular file";
  const std::vector<Case> cases = {
      {"the valid file", As::Self, [](auto&, auto&) { return std::nullopt; }, ""},
      {"a file at the size limit", As::Self,
       [&](auto&, const fs::path& file) { return padded(file, limit); }, ""},
      {"a file one byte over the size limit", As::Self,
       [&](auto&, const fs::path& file) { return padded(file, limit + 1); }, "is too large"},
      {"a dangling symbolic link", As::Self,
       [&](const fs::path& folder, const fs::path& file) {
         return replace(file, [&] { return ::symlink((folder / "gone").c_str(), file.c_str()); });
       },
       "is a symbolic link" + not_regular},
      {"a symbolic link to a valid file", As::Self,
       [&](const fs::path& folder, const fs::path& file) {
         fs::rename(file, folder / "elsewhere");
         return replace(file, [&] { return ::symlink("elsewhere", file.c_str()); });
       },
       "is a symbolic link" + not_regular},
      {"a FIFO", As::Self,
       [&](auto&, const fs::path& file) {
         return replace(file, [&] { return ::mkfifo(file.c_str(), 0600); });
       },
       "is a FIFO" + not_regular},
      {"a device", As::Self,
       [&](auto&, const fs::path& file) {
         // The null device: endless to read from, empty to read.
         return replace(file,
                        [&] { return ::mknod(file.c_str(), S_IFCHR | 0600, ::makedev(1, 3)); });
       },
       "is a device" + not_regular},
      {"a folder", As::Self,
       [&](auto&, const fs::path& file) {
         return replace(file, [&] { return ::mkdir(file.c_str(), 0700); });
       },
       "is a folder" + not_regular},
      {"a socket", As::Self,
       [&](auto&, const fs::path& file) {
         return replace(file, [&] {
           sockaddr_un address{};
           address.sun_family = AF_UNIX;
           if (file.native().size() >= sizeof address.sun_path) return -1;
           std::strcpy(address.sun_path, file.c_str());
           const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
           const int rc = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
           ::close(s);
           return rc;
         });
       },
       "is a socket" + not_regular},
      {"a file the group can write", As::Self,
       [&](auto&, const fs::path& file) { return chmod(file, 0620); },
       "can be written by other users (mode 0620)"},
      {"a file others can write", As::Self,
       [&](auto&, const fs::path& file) { return chmod(file, 0602); },
       "can be written by other users (mode 0602)"},
      {"a file others can read", As::Self,
       [&](auto&, const fs::path& file) { return chmod(file, 0644); },
       under_test.owner_only ? "can be read by other users (mode 0644)" : ""},
      {"a file of another user", As::Self,
       [&](auto&, const fs::path& file) { return give(file, nobody); },
       "belongs to another user (uid 65534; this process runs as uid 0)"},
      // The planted-file attack: another user put their own file into a folder everyone can write.
      {"a folder everyone can write, with another user's file", As::Self,
       [&](const fs::path& folder, const fs::path& file) {
         if (auto failed = chmod(folder, 0777)) return failed;
         if (running_as_root()) return give(file, nobody);
         return std::optional<std::string>();
       },
       "can be written by other users (mode 0777)", true},
      {"a folder the group can write", As::Self,
       [&](const fs::path& folder, auto&) { return chmod(folder, 0770); },
       "can be written by other users (mode 0770)", true},
      {"a folder of another user", As::Self,
       [&](const fs::path& folder, auto&) { return give(folder, nobody); },
       "belongs to another user (uid 65534; this process runs as uid 0)", true},
      // Run as an unprivileged user, where the system's permission checks apply.
      {"the valid file, as an unprivileged user", As::Nobody,
       [](auto&, auto&) { return std::nullopt; }, ""},
      {"a folder of root, as an unprivileged user", As::Nobody,
       [&](const fs::path& folder, auto&) {
         if (auto failed = give(folder, 0)) return failed;
         return chmod(folder, 0755);
       },
       "belongs to another user (uid 0; this process runs as uid 65534)", true},
      {"a folder its owner cannot enter", As::Nobody,
       [&](const fs::path& folder, auto&) { return chmod(folder, 0600); },
       "could not use the data folder", true},
      {"a file its owner cannot read", As::Nobody,
       [&](auto&, const fs::path& file) { return chmod(file, 0200); }, "Permission denied"},
      {"a file others can write, as an unprivileged user", As::Nobody,
       [&](auto&, const fs::path& file) { return chmod(file, 0666); },
       "can be written by other users (mode 0666)"},
  };

  auto snapshot = [](const fs::path& folder, const fs::path& file) {
    std::vector<std::string> seen;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      seen.push_back(entry.path().filename().string());
    }
    std::sort(seen.begin(), seen.end());
    struct stat info {};
    if (::lstat(file.c_str(), &info) == 0) {
      seen.push_back("ino " + std::to_string(info.st_ino) + " mode " +
                     std::to_string(info.st_mode) + " size " + std::to_string(info.st_size));
    }
    return seen;
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(under_test.name + ": " + c.name);
    if (c.as == As::Nobody && !running_as_root()) {
      std::cout << "skipped case \"" << c.name << "\" of " << under_test.name
                << ": running as another user needs root\n";
      continue;
    }
    TempFolder root;
    ASSERT_FALSE(root.path().empty());
    const fs::path folder = root.path() / "data";
    const fs::path file = folder / under_test.name;
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(write(file, valid, 0600));
    if (c.as == As::Nobody) {
      // The other user must reach its data folder and own it and the file.
      ASSERT_EQ(::chmod(root.path().c_str(), 0711), 0);
      ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0);
      ASSERT_EQ(::chown(file.c_str(), nobody, nobody), 0);
    }
    if (auto skipped = c.plant(folder, file)) {
      if (c.name == "a device" || c.name.find("another user") != std::string::npos) {
        std::cout << "skipped case \"" << c.name << "\" of " << under_test.name << ": " << *skipped
                  << "\n";
        continue;
      }
      FAIL() << "could not set up the case: " << *skipped;
    }
    const auto before = snapshot(folder, file);
    std::string failure;
    if (c.as == As::Nobody) {
      const ChildOutcome outcome = run_as(nobody, [&] { return under_test.load(file); });
      ASSERT_TRUE(outcome.ran) << outcome.problem;
      failure = outcome.output;
    } else {
      failure = under_test.load(file);
    }
    const std::string& expected = c.expected;
    if (expected.empty()) {
      EXPECT_EQ(failure, "") << "the file must load";
      continue;
    }
    EXPECT_NE(failure.find(expected), std::string::npos) << failure;
    const fs::path named = c.names_folder ? folder : file;
    EXPECT_NE(failure.find(named.string()), std::string::npos)
        << "the failure names " << named << ": " << failure;
    EXPECT_EQ(snapshot(folder, file), before) << "nothing changes in the data folder";
  }
}

}  // namespace quillmere::base::testing
