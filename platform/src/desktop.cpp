#include "quillmere/platform/desktop.hpp"

#include <fmt/format.h>

namespace quillmere::platform {

Outcome<AppliedArrangement> Displays::apply_and_read_back(std::string_view node_id,
                                                          const DisplayPlacement& placement) {
  auto applied = apply(node_id, placement);
  auto screens = read(node_id);
  if (!screens) {
    if (applied) return std::unexpected(read_back_failure(screens.error()));
    return std::unexpected(apply_and_read_failure(applied.error(), screens.error()));
  }
  AppliedArrangement result{std::move(*screens), std::nullopt};
  if (!applied) result.apply_error = std::move(applied).error();
  return result;
}

std::string read_back_failure(std::string_view read_error) {
  return fmt::format("Could not read the applied arrangement: {}", read_error);
}

std::string apply_and_read_failure(std::string_view apply_error, std::string_view read_error) {
  return fmt::format("{}. Could not read arrangement: {}", apply_error, read_error);
}

std::string_view status_name(Accessibility accessibility) {
  switch (accessibility) {
    case Accessibility::Granted:
      return "granted";
    case Accessibility::Missing:
      return "missing";
    case Accessibility::Unknown:
      return "unknown";
    case Accessibility::NotRequired:
      return "not_required";
  }
  return "unknown";
}

namespace texts {
std::string unexpected_reply(std::string_view reply) {
  return fmt::format("unexpected session desktop reply: {}", reply);
}
std::string unknown_session(std::string_view error) {
  return fmt::format("could not identify the Windows Node's session: {}", error);
}
std::string input_thread_not_started(std::string_view error) {
  return fmt::format("could not start the Windows input thread: {}", error);
}
}  // namespace texts

}  // namespace quillmere::platform
