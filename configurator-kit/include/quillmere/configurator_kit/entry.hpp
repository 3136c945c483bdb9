#pragma once
// The start of the Configurator process, with each step it hands to another part given as a seam:
// the elevated sub-commands (tried first, in order; the first that recognises the arguments ends
// the process with its exit code), the pending join link and the demo switches, the single-instance
// step (outside demo mode: forward the launch to the running Configurator, or become it), the
// runtime check, and the window's application. The entry's own exit codes are 0, 1 and 60.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillmere/configurator_kit/startup.hpp"

namespace quillmere::configurator_kit {

struct EntryExit {
  static constexpr std::int32_t ran = 0;
  static constexpr std::int32_t instance_failed = 1;
  static constexpr std::int32_t runtime_missing = 60;
};

// The instance this process holds while it is the Configurator of its user and session; released
// when destroyed.
class HeldInstance {
 public:
  virtual ~HeldInstance() = default;
};

struct SingleInstanceOutcome {
  enum class Kind : std::uint8_t {
    Forwarded,  // the launch was handed to the running Configurator
    Failed,     // an I/O failure (also "The Configurator is running but does not answer.")
    Owner,      // this process is the Configurator now
  };
  Kind kind = Kind::Owner;
  std::unique_ptr<HeldInstance> instance;  // set for Owner
  std::string detail;                      // Failed: why, as the failure gave it
};

struct EntrySeams {
  // Each gets the arguments (without the program's own name) and returns the exit code when it
  // recognised and ran its sub-command.
  std::vector<std::function<std::optional<std::int32_t>(std::span<const std::string>)>>
      sub_commands;
  // Whether the arguments ask for the demo Node ("--demo").
  std::function<bool(std::span<const std::string>)> demo_requested;
  // The single-instance step with the pending link's Url; none skips it (this process owns).
  std::function<SingleInstanceOutcome(const std::optional<std::string>& pending_link)>
      single_instance;
  // Shows one line to whoever started the program (standard error and the log); none shows
  // nothing.
  std::function<void(const std::string&)> tell;
  // Registers the restart after an update; none does nothing.
  std::function<void()> register_restart;
  // Whether the window's runtime can start; when not, `runtime_missing` shows why.
  std::function<bool()> runtime_available;
  std::function<void()> runtime_missing;
  // Runs the application until it exits, with the values the entry computed (also set as the
  // process's Program values).
  std::function<void(const StartupValues&)> start_window;
};

// Program::Main: the steps in their order; the start-up values are set once (Program::set).
std::int32_t run_entry(std::span<const std::string> arguments, const EntrySeams& seams);

}  // namespace quillmere::configurator_kit
