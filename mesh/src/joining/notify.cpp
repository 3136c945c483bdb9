// The join notification loop: every pending request is shown once to the console user.

#include <set>

#include "connections/log_targets.hpp"
#include "joining/join_flow.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/mesh/joining.hpp"

namespace quillmere::mesh::join {

asio::awaitable<void> show_join_request(PendingJoin pending, JoinNotifier notifier) {
  const std::string node = pending.node_id;
  const std::uint64_t request = pending.id;
  auto showing = notifier(std::move(pending));
  auto shown = co_await std::move(showing);
  if (shown) {
    base::log::info(join_targets::notify, "asked the Desktop helper to show the join request",
                    {base::log::field("node", node), base::log::field("request", request)});
  } else {
    base::log::warn(join_targets::notify, "could not show the join-request notification",
                    {base::log::field("node", node), base::log::field("request", request),
                     base::log::field("error", shown.error())});
  }
}

asio::awaitable<void> notify_join_requests(
    base::async::WatchReceiver<std::vector<PendingJoin>> requests, JoinNotifier notifier) {
  std::set<std::uint64_t> handled;
  std::vector<PendingJoin> list = requests.get();
  while (true) {
    for (const PendingJoin& pending : list) {
      if (!handled.insert(pending.id).second) continue;
      // A task of its own, joined at once: a notifier that throws ends only this notification,
      // and the loop goes on with the next.
      const auto executor = co_await asio::this_coro::executor;
      auto showing = show_join_request(pending, notifier);
      auto task =
          base::async::spawn(executor, std::string(join_targets::notify), std::move(showing));
      auto joining = task.join();
      const auto outcome = co_await std::move(joining);
      if (outcome != base::async::TaskOutcome::Completed) {
        base::log::warn(join_targets::notify, "the join notification stopped",
                        {base::log::field("error", base::async::text(outcome))});
      }
    }
    std::erase_if(handled, [&](std::uint64_t id) {
      return std::none_of(list.begin(), list.end(),
                          [id](const PendingJoin& p) { return p.id == id; });
    });
    auto changing = requests.changed();
    auto next = co_await std::move(changing);
    if (!next) co_return;
    list = std::move(*next);
  }
}

}  // namespace quillmere::mesh::join
