#pragma once
// A blocking client's side of the Configurator pipe for the benchmarks: frames of a 4-byte
// little-endian length and a body over a Unix socket, and the percentiles of timed round trips.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::bench {

inline std::string frame_of(std::string_view body) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(body.size() >> (8 * i));
  return bytes + std::string(body);
}

// The connected socket, or -1.
inline int connect_to(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool write_all(int fd, std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

inline bool read_exact(int fd, char* into, std::size_t length) {
  for (std::size_t done = 0; done < length;) {
    const ssize_t n = ::read(fd, into + done, length - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

inline bool read_frame(int fd, std::string& body) {
  std::uint8_t prefix[4];
  if (!read_exact(fd, reinterpret_cast<char*>(prefix), 4)) return false;
  const std::uint32_t length = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | prefix[3] << 24;
  body.resize(length);
  return read_exact(fd, body.data(), length);
}

// p50_us and p99_us of the round trips measured.
inline void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

}  // namespace quillmere::bench
