#pragma once
// The service as a pipe server sees it, for the pipe tests of both systems, and the JSON texts of
// the frames they expect.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/base/async/watch.hpp"
#include "quillmere/ipc/server.hpp"

namespace quillmere::ipc::testing {

// The service as the pipe sees it: a snapshot the test edits, the requests handled, the previews
// forwarded. A request for GetTopology waits until `release` is set.
class FakeService : public server::PipeService {
 public:
  FakeService();

  asio::awaitable<NodeResponse> handle_request(IpcRequest request) override;
  asio::awaitable<server::Snapshot> collect_snapshot() override;
  server::ChangeWatch watch_changes() override;
  asio::awaitable<void> forward_crossing_preview(std::uint64_t owner,
                                                 std::optional<CrossingPreview> preview) override;

  // Replaces one part of the snapshot without telling anybody (the 250 ms check finds it).
  void set_part(IpcEvent event);
  // Fires the change notification.
  void notify() {
    changes.modify([](int& n) { ++n; });
  }

  server::Snapshot snapshot;
  std::vector<std::string> handled;  // request names, in the order handling began
  std::vector<std::pair<std::uint64_t, std::optional<CrossingPreview>>> previews;
  std::size_t snapshots_taken = 0;
  base::async::Watch<int> changes{0};
  base::async::Watch<int> views{0};
  base::async::Watch<bool> release{false};
  std::optional<ConfiguratorTopology> topology_reply;  // GetTopology's answer when set
};

// {"id":id,"response":response} for a frame of the tests.
std::string reply(std::uint64_t id, std::string_view response);
// {"event":event}
std::string event(std::string_view event);
// The event's "type".
std::string kind_of(std::string_view frame);

}  // namespace quillmere::ipc::testing
