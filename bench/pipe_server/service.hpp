#pragma once
// The pipe server benchmarks' service: a realistic snapshot (four members, eight Screens) whose
// status changes whenever `bump` is called. Compiled once, in service.cpp.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <optional>

#include "quillmere/base/async/watch.hpp"
#include "quillmere/ipc/server.hpp"

namespace quillmere::bench {

ipc::server::Snapshot realistic_snapshot();

class BenchService : public ipc::server::PipeService {
 public:
  asio::awaitable<ipc::NodeResponse> handle_request(ipc::IpcRequest request) override;
  asio::awaitable<ipc::server::Snapshot> collect_snapshot() override;
  ipc::server::ChangeWatch watch_changes() override;
  asio::awaitable<void> forward_crossing_preview(std::uint64_t,
                                                 std::optional<ipc::CrossingPreview>) override;
  void bump();

 private:
  ipc::server::Snapshot snapshot_ = realistic_snapshot();
  std::atomic<int> ticks_{0};
  base::async::Watch<int> changes_{0};
};

}  // namespace quillmere::bench
