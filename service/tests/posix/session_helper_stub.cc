// Stands in for the session helper in the supervision tests: tells on its standard output what it
// was started with (its mode switch and the descriptors it holds), then serves its input until
// the service closes it. Built as a program of its own (the .cc name keeps it out of the test
// program's sources).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<int> open;
  if (DIR* folder = opendir("/proc/self/fd")) {
    const int own = dirfd(folder);
    while (dirent* entry = readdir(folder)) {
      if (entry->d_name[0] == '.' || std::stoi(entry->d_name) == own) continue;
      open.push_back(std::stoi(entry->d_name));
    }
    closedir(folder);
  }
  std::sort(open.begin(), open.end());
  std::string fds;
  for (int fd : open) fds += (fds.empty() ? "" : ",") + std::to_string(fd);
  std::printf("helper pid=%d mode=%s fds=%s\n", static_cast<int>(getpid()), argc > 1 ? argv[1] : "",
              fds.c_str());
  std::fflush(stdout);
  char buffer[256];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
