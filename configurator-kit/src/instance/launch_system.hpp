#pragma once
// The system calls behind the single-instance lock and the launch pipe: an exclusive lock file,
// and a local byte pipe that only the current user serves and reaches. Linux: flock and a Unix
// socket in a folder only this user can enter, both ends checked by their peer credentials.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "quillmere/configurator_kit/single_instance.hpp"

namespace quillmere::configurator_kit {

using LaunchDeadline = std::chrono::steady_clock::time_point;

class ConfiguratorInstance::HeldLock {
 public:
  virtual ~HeldLock() = default;
};

// Opens (creating) the lock file for reading and writing and holds it exclusively; an I/O
// failure when another process holds it.
InstanceResult<std::unique_ptr<ConfiguratorInstance::HeldLock>> hold_lock_file(
    const std::filesystem::path& path);

class LaunchConnection {
 public:
  virtual ~LaunchConnection() = default;
  virtual InstanceResult<void> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Reads at least one byte, 0 at the end of the stream; Timeout once the deadline passed,
  // Cancelled when the server that accepted the connection was stopped.
  virtual InstanceResult<std::size_t> read_some(std::span<std::uint8_t> into,
                                                LaunchDeadline deadline) = 0;
  // Fills `into` whole; the stream ending first is an I/O failure.
  InstanceResult<void> read_exact(std::span<std::uint8_t> into, LaunchDeadline deadline);
};

// The client end: a pipe that appears within `timeout` (else Timeout) and whose server runs as
// the current user (else AccessDenied).
InstanceResult<std::unique_ptr<LaunchConnection>> connect_launch_pipe(
    const std::string& name, std::chrono::milliseconds timeout);

class LaunchServer {
 public:
  virtual ~LaunchServer() = default;
  // The next client of the current user; Cancelled once stopped. An I/O failure costs only
  // that attempt.
  virtual InstanceResult<std::unique_ptr<LaunchConnection>> accept() = 0;
  // Ends a waiting accept and every read on its connections; safe from any thread.
  virtual void stop() = 0;
};

// The server end of the pipe of that name; only the lock's holder makes one.
InstanceResult<std::unique_ptr<LaunchServer>> serve_launch_pipe(const std::string& name);

}  // namespace quillmere::configurator_kit
