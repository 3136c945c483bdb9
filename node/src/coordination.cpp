// The input-source steps for Portal attempt messages of other Nodes and for bringing Focus back
// onto this Node's own Screens.

#include <utility>

#include "quillmere/base/log.hpp"
#include "quillmere/node/input_source.hpp"
#include "quillmere/node/log_targets.hpp"
#include "quillmere/node/pointer_sample.hpp"
#include "quillmere/node/routing.hpp"

namespace quillmere::node {

void InputSource::apply_portal_message(const std::string& decider, const PeerMessage& message,
                                       base::clock::TimePoint now) {
  attempts_.apply_message(topology_, decider, message, now);
}

void InputSource::clear_portal_attempts() { attempts_.clear_drawn(); }

asio::awaitable<std::expected<void, std::string>> InputSource::restore_local_focus() {
  auto chosen = hop_.home_screen(topology_, sender_);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  const domain::Screen screen = std::move(*chosen);
  // Clamped before the capture lets go, so that a Screen that shrank never gets the system
  // pointer placed outside it.
  const domain::Point at =
      screen.clamp_point(hop_.last_local_position.x, hop_.last_local_position.y);
  if (!focus_is_local() && capture_.session() != nullptr) {
    std::optional<platform::ReleasePlace> place;
    if (screen.system) place = platform::ReleasePlace{screen, at.x, at.y};
    auto releasing = capture_.session()->release(std::move(place));
    const bool released = co_await std::move(releasing);
    (void)released;  // a capture that did nothing does not stop the restore
  }
  hop_.set_focus(screen, at.x, at.y);
  platform::InputBackend& input = this->input();
  if (input.current_screen() == screen.id && input.has_focus()) {
    input.set_pointer_position(at.x, at.y);
  } else {
    input.enter_screen(screen.id, at.x, at.y);
    input.set_focus(true);
  }
  co_return std::expected<void, std::string>{};
}

bool InputSource::follow_system_cursor(domain::Point pixel) {
  return hop::switch_local_display(topology_, node_id_, hop_, input(), pixel);
}

}  // namespace quillmere::node
