// RemoveNode through the request handler: what stays refused afterwards and what the data folder
// keeps.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "quillmere/base/log.hpp"
#include "quillmere/base/sync/poisoned_lock.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/service/network.hpp"
#include "quillmere/service/removal.hpp"
#include "quillmere/service/requests.hpp"
#include "quillmere/service/status.hpp"
#include "requests_kinds.hpp"
#include "service_fixture.hpp"

namespace quillmere::service {
namespace {

namespace fs = std::filesystem;
namespace r = ipc::request;
using mesh::testing::local;
using testing::describe;

using testing::all_kinds;
using testing::Case;
using testing::connection_kind;

// After RemoveNode every kind that would change something is refused, and the data folder keeps
// only what is not the Node's.
TEST(RequestHandler, RemovalLasts) {
  base::log::TestSink sink;
  testing::Services services;
  auto& desk = services.start("desk", 4001);
  std::ofstream(desk.data_dir() / "quillmere-core-17.log") << "a log line\n";
  ASSERT_EQ(describe(services.ask(desk.state, r::RemoveNode{})), "Ok");
  EXPECT_TRUE(sink.contains(base::log::Level::Info, removal_target, "removed this Node"));
  const std::set<std::string> reads = {"Ping",
                                       "GetStatus",
                                       "GetNodeConfig",
                                       "GetMeshSettings",
                                       "GetPortalProgram",
                                       "GetTopology",
                                       "ListMembers",
                                       "ListJoinRequests",
                                       "ListDiscoveredNodes",
                                       "OpenJoinRequest",
                                       "GetNetworkAccess"};
  for (const Case& c : all_kinds()) {
    const std::string answer = describe(services.ask(desk.state, c.request));
    if (reads.contains(c.name) || answer == connection_kind) {
      EXPECT_EQ(answer.rfind("Error removal_failed", 0), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(answer, "Error other: This Node was removed") << c.name;
    }
  }
  EXPECT_FALSE(services.running(desk.state));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(desk.data_dir()))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"quillmere-core-17.log"});
}

}  // namespace
}  // namespace quillmere::service
