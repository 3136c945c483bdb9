#include "quillmere/node/coordination.hpp"

#include <utility>

#include "quillmere/base/log.hpp"
#include "quillmere/node/log_targets.hpp"
#include "quillmere/node/pointer_sample.hpp"
#include "quillmere/node/routing.hpp"

namespace quillmere::node {

// ---- Portal attempt messages

namespace coordination {

void apply_portal_message(InputSource& state, const std::string& decider,
                          const PeerMessage& message, base::clock::TimePoint now) {
  state.attempts().apply_message(state.topology(), decider, message, now);
}

void clear_portal_attempts(InputSource& state) { state.attempts().clear_drawn(); }

}  // namespace coordination

// ---- local Focus

namespace routing {

asio::awaitable<std::expected<void, std::string>> restore_local_focus(InputSource& state) {
  auto chosen = state.hop().home_screen(state.topology(), state.sender());
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  const domain::Screen screen = std::move(*chosen);
  // Clamped before the capture lets go, so that a Screen that shrank never gets the system
  // pointer placed outside it.
  const domain::Point at =
      screen.clamp_point(state.hop().last_local_position.x, state.hop().last_local_position.y);
  if (!state.focus_is_local() && state.capture().session() != nullptr) {
    std::optional<platform::ReleasePlace> place;
    if (screen.system) place = platform::ReleasePlace{screen, at.x, at.y};
    auto releasing = state.capture().session()->release(std::move(place));
    const bool released = co_await std::move(releasing);
    (void)released;  // a capture that did nothing does not stop the restore
  }
  state.hop().set_focus(screen, at.x, at.y);
  platform::InputBackend& input = state.input();
  if (input.current_screen() == screen.id && input.has_focus()) {
    input.set_pointer_position(at.x, at.y);
  } else {
    input.enter_screen(screen.id, at.x, at.y);
    input.set_focus(true);
  }
  co_return std::expected<void, std::string>{};
}

bool follow_system_cursor(InputSource& state, domain::Point pixel) {
  return hop::switch_local_display(state.topology(), state.node_id(), state.hop(), state.input(),
                                   pixel);
}

}  // namespace routing
}  // namespace quillmere::node
