// The values the entry reads once from its command line, and the hand-over of launch arguments.

#include "quillmere/configurator_kit/startup.hpp"

#include <algorithm>
#include <atomic>

namespace quillmere::configurator_kit {
namespace {

bool has(std::span<const std::string> arguments, std::string_view flag) {
  return std::ranges::find(arguments, flag) != arguments.end();
}

StartupSlot program_values;

}  // namespace

StartupValues StartupValues::from_arguments(std::span<const std::string> arguments,
                                            std::optional<std::string> pending_link) {
  StartupValues v;
  v.pending_link = std::move(pending_link);
  v.is_demo = has(arguments, "--demo");
  v.demo_third_party_firewall = v.is_demo && has(arguments, "--demo-third-party-firewall");
  v.demo_no_portals = v.is_demo && has(arguments, "--demo-no-portals");
  v.demo_update_flyout = v.is_demo && has(arguments, "--demo-update-flyout");
  return v;
}

bool StartupSlot::set(StartupValues values) {
  bool stored = false;
  std::call_once(once_, [&] {
    values_ = std::move(values);
    stored = true;
  });
  return stored;
}

bool Program::set(StartupValues values) { return program_values.set(std::move(values)); }

const StartupValues& Program::values() { return program_values.values(); }

void Activation::deliver(Argument argument) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // While attach replays the queue, a newer launch waits behind the older ones.
    if (!handler_ || replaying_) {
      pending_.push_back(std::move(argument));
      return;
    }
    handler = handler_;
  }
  handler(argument);
}

void Activation::attach(Handler handler) {
  std::unique_lock lock(mutex_);
  handler_ = std::move(handler);
  replaying_ = true;
  // The handler runs outside the lock (it may deliver again); what arrives meanwhile is queued
  // and replayed in its turn, so launches reach the window in the order they came.
  while (!pending_.empty()) {
    std::vector<Argument> queued;
    queued.swap(pending_);
    const Handler current = handler_;
    lock.unlock();
    for (const Argument& argument : queued) current(argument);
    lock.lock();
  }
  replaying_ = false;
}

Activation& Activation::shared() {
  static Activation activation;
  return activation;
}

}  // namespace quillmere::configurator_kit
