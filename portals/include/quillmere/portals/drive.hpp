#pragma once
// Carrying attempt events to both Nodes of a crossing, and the drive task that turns each Node's
// attempts into one Draw every 16 ms while there is something to draw.

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/platform/desktop.hpp"
#include "quillmere/portals/decide.hpp"
#include "quillmere/portals/programs.hpp"
#include "quillmere/portals/screens.hpp"

namespace quillmere::portals {

// The Node's Portal state, shared by the input source (which applies attempt messages) and the
// drive task (which draws and prunes them).
class PortalState {
 public:
  PortalState(std::string node_id, std::shared_ptr<SharedCatalogue> catalogue,
              std::shared_ptr<platform::PortalOutput> output);

  // Runs f(ScreenPortals&) under the state's mutex. The mutex stays usable after a thread failed
  // while holding it.
  template <class F>
  auto with_screens(F&& f) {
    std::lock_guard lock(mutex_);
    return f(screens_);
  }

  PortalDrive& programs() { return programs_; }
  const std::string& node_id() const { return screens_.node_id(); }

  // Wakes the drive task, or its next wait at once when it is not waiting.
  void wake();

 private:
  using WakeChannel = std::pair<base::async::BoundedSender<bool>, base::async::Receiver<bool>>;
  PortalState(std::string node_id, std::shared_ptr<SharedCatalogue> catalogue,
              std::shared_ptr<platform::PortalOutput> output, WakeChannel wake);

  friend base::async::Task spawn_drive_task(const asio::any_io_executor&,
                                            std::shared_ptr<PortalState>,
                                            std::shared_ptr<platform::PortalOutput>);

  PortalDrive programs_;
  std::mutex mutex_;
  ScreenPortals screens_;
  base::async::BoundedSender<bool> wake_;
  std::optional<base::async::Receiver<bool>> woken_;  // taken by the drive task
};

// The drive task's tick: one Draw this often while attempts exist.
inline constexpr Duration drive_interval = std::chrono::milliseconds(16);

// Starts the drive task: it waits for a wake-up, then draws every 16 ms (the first at once,
// missed ticks skipped) until a Draw found no attempt left; that last Draw is empty. Ends when
// the executor's context stops or the task is aborted. Once per state.
base::async::Task spawn_drive_task(const asio::any_io_executor& ex,
                                   std::shared_ptr<PortalState> state,
                                   std::shared_ptr<platform::PortalOutput> output);

namespace drive {

// Applies one attempt message to the state: `decider` is the Node that decided the attempt (the
// Node whose link delivered the message, or this Node for its own). A start whose Screens are not
// both in the Topology is ignored; a start prepares the Portal's program and wakes the drive
// task. Any other kind of message is ignored.
void apply_portal_message(PortalState& state, const domain::Topology& topology,
                          const std::string& decider,
                          const protocol::messages::PeerMessage& message, TimePoint now);

// Sends a Mesh message to another Node; messages for Nodes without a link are dropped there.
using SendToNode =
    std::function<void(const std::string& node, const protocol::messages::PeerMessage&)>;

// Delivers each event, in order, to the Node of its source Screen and to the Node of its target
// Screen: applied here for this Node (stamped `now`, read once by the caller), sent otherwise,
// and once only when both are one Node.
void route_portal_update(PortalState& state, const SendToNode& send,
                         const domain::Topology& topology, const AttemptEvents& events,
                         TimePoint now);

}  // namespace drive

}  // namespace quillmere::portals
