// Recovery: input never stays with a Node that nobody drives. When the Input source is gone,
// either the Focus Node keeps Focus under a new Input source, or Focus comes home.

#include <limits>
#include <utility>

#include "quillmere/node/coordination.hpp"

namespace quillmere::node::recovery {

asio::awaitable<void> adopt_focus(InputSource& state, Focus focus) {
  auto coordinating = coordination::coordinate_focus(state, std::move(focus), true);
  co_await std::move(coordinating);
  if (state.lease().current)
    state.sender().broadcast(protocol::messages::Focus{*state.lease().current});
}

asio::awaitable<void> recover_input_source(InputSource& state) {
  if (!state.lease().current) co_return;
  if (state.sender().is_reachable(state.lease().current->input_source)) co_return;
  // The answer to the position request, or the loss of the Focus Node, continues from there.
  if (state.lease().report_source_lost(state.sender())) co_return;
  std::optional<protocol::messages::ScreenPoint> reported;
  if (state.lease().current->focus_node == state.node_id()) {
    reported = state.placement().focus_position();
  }
  auto taking = take_over(state, std::move(reported));
  co_await std::move(taking);
}

asio::awaitable<void> take_over(InputSource& state,
                                std::optional<protocol::messages::ScreenPoint> reported) {
  if (!state.lease().current) co_return;
  const Focus& lease = *state.lease().current;
  if (lease.epoch == std::numeric_limits<std::uint64_t>::max()) co_return;
  Focus next = lease;
  next.input_source = state.node_id();
  next.epoch = lease.epoch + 1;
  // A point on a Screen this Node does not know could never be driven: the lease would be taken
  // with nobody driving input anywhere. The point is dropped and Focus comes home.
  const bool unknown_point = reported && !known_screen(state.topology(), reported->screen,
                                                       lease.focus_node, "FocusReport");
  if (!unknown_point && state.sender().is_reachable(lease.focus_node)) {
    if (reported) {
      next.screen = reported->screen;
      next.x = reported->x;
      next.y = reported->y;
    }
  } else {
    // The Focus Node is gone too, or its point was dropped: Focus comes home. Without an own
    // Screen the Focus names the Focus state as it stood.
    state.adopt_system_pointer();
    if (auto home = state.hop().home_screen(state.topology(), state.sender())) {
      const domain::Point at = state.hop().last_local_position;
      state.hop().set_focus(*home, at.x, at.y);
    }
    next = state.hop().focus_record(next.epoch);
  }
  auto adopting = adopt_focus(state, std::move(next));
  co_await std::move(adopting);
}

}  // namespace quillmere::node::recovery
