// A child process for the crash-safety test: it rewrites one file in a loop through the atomic
// write, one generation after another, and prints each generation number once its write has
// returned. The test kills it with SIGKILL at a random moment and checks what the file holds.
//
// Usage: crash_writer <path> <first generation>
//
// This file is also picked up by the test program's source glob; only the helper's own target
// defines QUILLMERE_CRASH_WRITER_PROGRAM, so the test program compiles it to nothing.
#ifdef QUILLMERE_CRASH_WRITER_PROGRAM

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "helpers/crash_content.hpp"
#include "quillmere/base/storage.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: crash_writer <path> <first generation>\n");
    return 2;
  }
  const std::string path = argv[1];
  std::uint64_t generation = std::strtoull(argv[2], nullptr, 10);
  for (;; ++generation) {
    auto written = quillmere::storage::write_atomically(
        path, std::string_view(quillmere::crash_test::raw_content(generation)));
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().text().c_str());
      return 1;
    }
    // One line per finished write; unbuffered so the test sees it before the kill.
    std::string line = std::to_string(generation) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) return 1;
  }
}

#endif
