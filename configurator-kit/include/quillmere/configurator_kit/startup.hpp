#pragma once
// The values the Configurator's entry computes once from its command line before any window
// exists, and Activation, the hand-over point through which launch arguments reach the main
// window, also those that arrive before the window exists.

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::configurator_kit {

struct StartupValues {
  // The normal form (its Url) of the first argument that is a join-request link.
  std::optional<std::string> pending_link;
  bool is_demo = false;                    // "--demo"
  bool demo_third_party_firewall = false;  // "--demo-third-party-firewall", in demo mode only
  bool demo_no_portals = false;            // "--demo-no-portals", in demo mode only
  bool demo_update_flyout = false;         // "--demo-update-flyout", in demo mode only

  // The switches, each matched as a whole argument with its letter case; the pending link as
  // the entry found it.
  static StartupValues from_arguments(std::span<const std::string> arguments,
                                      std::optional<std::string> pending_link);

  bool operator==(const StartupValues&) const = default;
};

// Start-up values written once, then only read.
class StartupSlot {
 public:
  // Keeps the values; a second call changes nothing and returns false.
  bool set(StartupValues values);
  // The values set, or the defaults (no link, not demo) before they were set.
  const StartupValues& values() const { return values_; }

 private:
  std::once_flag once_;
  StartupValues values_;
};

// The process's start-up values (one StartupSlot): written once by the entry, then only read.
struct Program {
  // Keeps the values; a second call changes nothing and returns false.
  static bool set(StartupValues values);
  // The values set, or the defaults (no link, not demo) before the entry set them.
  static const StartupValues& values();
};

// Launch arguments queue up until the main window attaches its handler; from then on they pass
// straight through. The handler is always called outside the lock.
class Activation {
 public:
  using Argument = std::optional<std::string>;
  using Handler = std::function<void(const Argument&)>;

  // The launch listener's: called on its thread for every forwarded launch.
  void deliver(Argument argument);
  // The main window's, once: the handler receives every queued argument in delivery order.
  void attach(Handler handler);

  // The process's hand-over point.
  static Activation& shared();

 private:
  std::mutex mutex_;
  std::vector<Argument> pending_;
  Handler handler_;
  bool replaying_ = false;
};

}  // namespace quillmere::configurator_kit
