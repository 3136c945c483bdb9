#pragma once
// A stopped console Node's state over a Group of 32 members and 64 Screens, for the request
// benchmarks; compiled once, in requests_group.cpp.

#include <asio/io_context.hpp>
#include <filesystem>
#include <memory>

#include "quillmere/ipc/server.hpp"
#include "quillmere/service/state.hpp"

namespace quillmere::bench {

// Nothing is stored: the replica has no file; the folder goes with the value.
struct Service {
  std::filesystem::path folder;
  std::shared_ptr<service::ServiceState> state;

  Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();
};

// One subscription snapshot of the service's state, collected on `io`.
ipc::server::Snapshot snapshot_of(Service& service, asio::io_context& io);

}  // namespace quillmere::bench
