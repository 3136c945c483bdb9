#pragma once
// Services in temporary data folders whose Nodes bind on one in-memory network, all in virtual
// time on the test thread, driven through the request handler as the pipe drives it. The bodies
// are compiled once, in service_fixture.cpp and service_start.cpp: they are most of a compile.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/mesh/testing/connections_support.hpp"
#include "quillmere/service/requests.hpp"
#include "quillmere/service/state.hpp"

namespace quillmere::service::testing {

class Services {
 public:
  struct Service {
    base::testing::TempFolder folder;
    std::shared_ptr<ServiceState> state;
    std::filesystem::path data_dir() const { return folder.path(); }
  };

  ~Services();

  // What a test changes in a service's start options.
  using Change = std::function<void(StartOptions&)>;

  // A service named `node_id` bound at 127.0.0.1:`port` of the in-memory network, started with
  // `options` changed by `change`.
  Service& start(const std::string& node_id, std::uint16_t port, const Change& change = {});

  // Starts the service of the folder again (the previous one shut down first).
  std::shared_ptr<ServiceState> restart(Service& service, const Change& change = {});

  ipc::NodeResponse ask(const std::shared_ptr<ServiceState>& state, ipc::IpcRequest request);

  bool running(const std::shared_ptr<ServiceState>& state);

  mesh::testing::MemoryMesh mesh;

 private:
  std::vector<std::unique_ptr<Service>> services_;
};

// "Ok", "Status", ... for a response; "Error {code}: {detail}" for a failure.
std::string describe(const ipc::NodeResponse& response);

}  // namespace quillmere::service::testing
