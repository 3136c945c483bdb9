#pragma once
// This Node's displays: the display task keeps the current list of the Node's displays, reads it
// again on a display-change notice or every 2 s while polling, reports a failing read once per
// distinct failure, and records the list in the replica when it changed and the Node may write it;
// apply_arrangement moves one of this Node's Screens on the system display arrangement.

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/base/async/task.hpp"
#include "quillmere/base/async/watch.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/domain/arrangement.hpp"
#include "quillmere/domain/layout.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/platform/desktop.hpp"

namespace quillmere::node {

struct NodeContext {
  std::string node_id;
  std::shared_ptr<mesh::Replica> replica;
};

namespace displays {

inline constexpr std::string_view target = "quillmere_core::mesh::node::displays";
inline constexpr base::clock::Duration poll_period = std::chrono::seconds(2);
inline constexpr base::clock::Duration retry_after_failure = std::chrono::milliseconds(250);

namespace texts {
inline constexpr std::string_view not_watched = "could not watch this Node's displays";
inline constexpr std::string_view unreadable =
    "could not refresh this Node's displays; logging it again only when it changes";
inline constexpr std::string_view readable_again = "this Node's displays can be read again";
inline constexpr std::string_view not_recorded = "could not record this Node's displays";
}  // namespace texts

// The display list the task holds and whether it has been handled.
struct DisplayListState {
  std::vector<domain::Screen> screens;
  bool recorded = false;
};

// Whether the view holds exactly these Screens for this Node, in this order.
bool same_screens(const std::vector<domain::Screen>& screens, const mesh::ReplicaView& view,
                  std::string_view own_node_id);

// Records the list when it has not been handled and the Node may write it: only displays backed
// by system displays, and a Node that joined a Mesh only once it caught up with a member (or
// already has a Screen with a system display there). True when recording was considered.
bool record_own_displays(DisplayListState& state, const NodeContext& context,
                         std::uint64_t caught_up);

struct WatcherStart {
  std::shared_ptr<platform::Displays> displays;  // none: nothing to read
  bool polling = false;                          // poll every 2 s instead of notifications
  std::vector<domain::Screen> initial;
  NodeContext context;
  base::async::WatchReceiver<std::uint64_t> caught_up;
};

base::async::Task start_watcher(const asio::any_io_executor& executor, WatcherStart start);

}  // namespace displays

inline constexpr std::string_view display_editing_unavailable =
    "System display editing is unavailable";

// Moves one of this Node's Screens on the system display arrangement, then records what the
// system arranged; the notice for the user when the system did not do as asked.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> apply_arrangement(
    const std::shared_ptr<platform::Displays>& displays, const NodeContext& context,
    const domain::arrangement::ScreenMove& request);

}  // namespace quillmere::node
