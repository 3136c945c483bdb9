#pragma once
// What a running process has used so far, read from /proc: CPU time of all its threads (in
// nanoseconds from each thread's schedstat, where the stat file counts only in 10 ms ticks),
// their context switches (voluntary and not) and how many threads it has; and the machine's load.

#include <dirent.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace quillmere::bench {

struct ProcessCounters {
  double cpu_us = 0;
  std::uint64_t context_switches = 0;
  int threads = 0;

  static ProcessCounters of(pid_t pid) {
    ProcessCounters c;
    const std::string base = "/proc/" + std::to_string(pid);
    // /proc/<pid>/status counts the switches of the main thread only: every task is read.
    if (DIR* tasks = ::opendir((base + "/task").c_str())) {
      while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        ++c.threads;
        std::ifstream schedstat(base + "/task/" + entry->d_name + "/schedstat");
        double on_cpu_ns = 0;
        if (schedstat >> on_cpu_ns) c.cpu_us += on_cpu_ns / 1000.0;
        std::ifstream status(base + "/task/" + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line))
          if (line.starts_with("voluntary_ctxt_switches:") ||
              line.starts_with("nonvoluntary_ctxt_switches:"))
            c.context_switches += std::stoull(line.substr(line.find(':') + 1));
      }
      ::closedir(tasks);
    }
    return c;
  }
};

// The machine's load average over the last minute.
inline double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : 0;
}

}  // namespace quillmere::bench
