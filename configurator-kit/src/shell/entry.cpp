// The Configurator's start: the elevated sub-commands first, then the single-instance step and the
// window.

#include "quillmere/configurator_kit/entry.hpp"

#include "quillmere/configurator_kit/join_links.hpp"

namespace quillmere::configurator_kit {

std::int32_t run_entry(std::span<const std::string> arguments, const EntrySeams& seams) {
  for (const auto& sub_command : seams.sub_commands) {
    if (!sub_command) continue;
    if (auto code = sub_command(arguments)) return *code;
  }

  std::optional<std::string> pending;
  if (auto link = JoinRequestLink::from_arguments(arguments)) pending = link->url();
  StartupValues values = StartupValues::from_arguments(arguments, pending);
  if (seams.demo_requested && !seams.demo_requested(arguments)) {
    values = StartupValues::from_arguments({}, pending);
  }
  Program::set(values);

  // Held until the entry returns, whatever happens after the single-instance step.
  std::unique_ptr<HeldInstance> instance;
  if (!values.is_demo && seams.single_instance) {
    SingleInstanceOutcome outcome = seams.single_instance(values.pending_link);
    switch (outcome.kind) {
      // Either way this start ends here: whoever started it learns why, rather than seeing
      // nothing happen.
      case SingleInstanceOutcome::Kind::Failed:
        if (seams.tell) seams.tell("Quillmere Configurator could not start: " + outcome.detail);
        return EntryExit::instance_failed;
      case SingleInstanceOutcome::Kind::Forwarded:
        if (seams.tell)
          seams.tell(values.pending_link
                         ? "Quillmere Configurator is already running; the join-request link was "
                           "handed to it."
                         : "Quillmere Configurator is already running; its window was brought to "
                           "the front.");
        return EntryExit::ran;
      case SingleInstanceOutcome::Kind::Owner:
        instance = std::move(outcome.instance);
        break;
    }
    if (seams.register_restart) seams.register_restart();
  }

  if (seams.runtime_available && !seams.runtime_available()) {
    if (seams.runtime_missing) seams.runtime_missing();
    return EntryExit::runtime_missing;
  }
  if (seams.start_window) seams.start_window(values);
  return EntryExit::ran;
}

}  // namespace quillmere::configurator_kit
