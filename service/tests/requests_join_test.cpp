// The request handler joining two services: JoinMesh by address, the opened link and the
// approval.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "quillmere/base/log.hpp"
#include "quillmere/base/sync/poisoned_lock.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/node/runtime.hpp"
#include "quillmere/service/network.hpp"
#include "quillmere/service/removal.hpp"
#include "quillmere/service/requests.hpp"
#include "quillmere/service/status.hpp"
#include "service_fixture.hpp"

namespace quillmere::service {
namespace {

namespace fs = std::filesystem;
namespace r = ipc::request;
using mesh::testing::local;
using testing::describe;

// Two Nodes of one in-memory network: B asks to join A by address, A lists and opens the request
// from its link, approves it, and both see each other connected.
TEST(RequestHandler, JoinByAddressOpenTheLinkAndApprove) {
  base::log::TestSink sink;
  testing::Services services;
  auto& a = services.start("alpha", 4001);
  auto& b = services.start("bravo", 4002);
  auto joined = services.ask(b.state, r::JoinMesh{"127.0.0.1:4001"});
  ASSERT_TRUE(std::holds_alternative<ipc::payload::Join>(joined)) << describe(joined);
  const auto* waiting =
      std::get_if<ipc::join_status::Waiting>(&std::get<ipc::payload::Join>(joined).join);
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(waiting->member, "alpha");
  EXPECT_EQ(waiting->code.size(), 6u);

  auto listed = std::get<ipc::payload::JoinRequests>(services.ask(a.state, r::ListJoinRequests{}));
  ASSERT_EQ(listed.requests.size(), 1u);
  const ipc::JoinRequestStatus& request = listed.requests[0];
  EXPECT_EQ(request.node_id, "bravo");
  EXPECT_EQ(request.code, waiting->code);  // both show the same code
  EXPECT_EQ(request.fingerprint.size(), 12u);

  std::string token;
  {
    auto peek = [](std::shared_ptr<ServiceState> s) -> asio::awaitable<std::string> {
      auto locking = s->node_slot.lock();
      auto slot = co_await std::move(locking);
      co_return (*slot)->connections->join_requests.peek().at(0).token;
    };
    token = services.mesh.run(peek(a.state));
  }
  auto open = [&](std::string t) {
    return std::get<ipc::payload::OpenedJoinRequest>(
               services.ask(a.state, r::OpenJoinRequest{request.id, std::move(t)}))
        .request;
  };
  const auto opened = open(token);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->id, request.id);
  EXPECT_EQ(opened->node_id, "bravo");
  EXPECT_EQ(open(token + "0"), std::nullopt);
  EXPECT_EQ(open(std::string(token.size(), 'x')), std::nullopt);

  EXPECT_EQ(describe(services.ask(a.state, r::ApproveJoin{request.id})), "Ok");
  auto phase_of = [&](const std::shared_ptr<ServiceState>& s) {
    return std::get<ipc::payload::Status>(services.ask(s, r::GetStatus{})).status.mesh_phase;
  };
  auto both_connected = [&] {
    return phase_of(a.state) == ipc::MeshPhase(ipc::mesh_phase::Connected{{"bravo"}}) &&
           phase_of(b.state) == ipc::MeshPhase(ipc::mesh_phase::Connected{{"alpha"}});
  };
  for (int i = 0; i < 50 && !both_connected(); ++i)
    services.mesh.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(both_connected()) << "within 5 s";
  auto members_of = [&](const std::shared_ptr<ServiceState>& s) {
    std::vector<std::string> out;
    const auto listed = std::get<ipc::payload::Members>(services.ask(s, r::ListMembers{}));
    for (const auto& m : listed.members)
      if (m.online) out.push_back(m.node_id);
    std::ranges::sort(out);
    return out;
  };
  EXPECT_EQ(members_of(a.state), (std::vector<std::string>{"alpha", "bravo"}));
  EXPECT_EQ(members_of(b.state), (std::vector<std::string>{"alpha", "bravo"}));
  // An expired request is not opened, even with its token.
  services.mesh.advance(std::chrono::seconds(200));
  EXPECT_EQ(open(token), std::nullopt);
}

}  // namespace
}  // namespace quillmere::service
