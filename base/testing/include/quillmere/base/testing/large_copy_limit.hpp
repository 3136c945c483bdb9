#pragma once
// How long a test waits for a Copy of the largest size (32 MiB) to cross a real QUIC connection.
// On Linux it takes well under a second; under Wine every socket call is a round trip to the Wine
// server, and the same Copy takes about 11 s on an idle machine and over 30 s beside a parallel
// test run. A test that hangs still fails, well inside ctest's limit of 300 s.

#include <chrono>

namespace quillmere::base::testing {

inline constexpr std::chrono::seconds large_copy_limit{120};

}  // namespace quillmere::base::testing
