// Recovery: input never stays with a Node that nobody drives. When the Input source is gone,
// either the Focus Node keeps Focus under a new Input source, or Focus comes home.

#include <limits>
#include <utility>

#include "quillmere/node/input_source.hpp"

namespace quillmere::node {

asio::awaitable<void> InputSource::adopt_focus(Focus focus) {
  auto coordinating = coordinate_focus(std::move(focus), true);
  co_await std::move(coordinating);
  if (lease_.lease().current) sender_.broadcast(protocol::messages::Focus{*lease_.lease().current});
}

asio::awaitable<void> InputSource::recover_input_source() {
  if (!lease_.lease().current) co_return;
  if (sender_.is_reachable(lease_.lease().current->input_source)) co_return;
  // The answer to the position request, or the loss of the Focus Node, continues from there.
  if (lease_.lease().report_source_lost(sender_)) co_return;
  std::optional<protocol::messages::ScreenPoint> reported;
  if (lease_.lease().current->focus_node == node_id_) {
    reported = placement_.focus_position();
  }
  auto taking = take_over(std::move(reported));
  co_await std::move(taking);
}

asio::awaitable<void> InputSource::take_over(
    std::optional<protocol::messages::ScreenPoint> reported) {
  if (!lease_.lease().current) co_return;
  const Focus& lease = *lease_.lease().current;
  if (lease.epoch == std::numeric_limits<std::uint64_t>::max()) co_return;
  Focus next = lease;
  next.input_source = node_id_;
  next.epoch = lease.epoch + 1;
  // A point on a Screen this Node does not know could never be driven: the lease would be taken
  // with nobody driving input anywhere. The point is dropped and Focus comes home.
  const bool unknown_point =
      reported && !known_screen(topology_, reported->screen, lease.focus_node, "FocusReport");
  if (!unknown_point && sender_.is_reachable(lease.focus_node)) {
    if (reported) {
      next.screen = reported->screen;
      next.x = reported->x;
      next.y = reported->y;
    }
  } else {
    // The Focus Node is gone too, or its point was dropped: Focus comes home. Without an own
    // Screen the Focus names the Focus state as it stood.
    adopt_system_pointer();
    if (auto home = hop_.home_screen(topology_, sender_)) {
      const domain::Point at = hop_.last_local_position;
      hop_.set_focus(*home, at.x, at.y);
    }
    next = hop_.focus_record(next.epoch);
  }
  auto adopting = adopt_focus(std::move(next));
  co_await std::move(adopting);
}

}  // namespace quillmere::node
