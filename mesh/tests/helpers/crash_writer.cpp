// A child process for the crash-safety test: it opens the replica from mesh.json and rewrites
// it in a loop, each time one local write of many Screen registers whose x is the write's
// counter, and prints each counter once its write has returned. The test kills it with SIGKILL
// at a random moment and checks what the file holds.
//
// Usage: crash_writer <path of mesh.json>
//
// This file is also picked up by the test program's source glob; only the helper's own target
// defines QUILLMERE_CRASH_WRITER_PROGRAM, so the test program compiles it to nothing.
#ifdef QUILLMERE_CRASH_WRITER_PROGRAM

#include <unistd.h>

#include <cstdio>
#include <string>

#include "quillmere/mesh/replica.hpp"

using namespace quillmere;
using namespace quillmere::mesh;

namespace {

// Enough registers that a kill has a fair chance of landing while the file is being written.
constexpr int screens_per_write = 300;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: crash_writer <path of mesh.json>\n");
    return 2;
  }
  auto opened = Replica::open(argv[1], "writer");
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().text().c_str());
    return 1;
  }
  Replica& replica = **opened;
  for (;;) {
    ReplicaLock lock = replica.lock();
    const double next = static_cast<double>(lock.counter() + 1);
    std::vector<RegisterWrite> writes;
    for (int i = 0; i < screens_per_write; ++i) {
      domain::Screen s = domain::Screen::new_assumed("writer", next, 40);
      s.id = "writer-" + std::to_string(i);
      writes.emplace_back(RegisterKey::screen(s.id),
                          RegisterValue::screen(ScreenEntry{s, true, false, double(i)}));
    }
    auto written = replica.write_all(std::move(lock), std::move(writes));
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().text().c_str());
      return 1;
    }
    // One line per finished write; unbuffered so the test sees it before the kill.
    std::string line = std::to_string(replica.lock().counter()) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) return 1;
  }
}

#endif
