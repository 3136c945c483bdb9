// Manager commands on the in-memory transport, in virtual time: arrangement requests and their
// replies, and leaving the Mesh.

#include <gtest/gtest.h>

#include "connections/handshake.hpp"
#include "connections/links.hpp"
#include "connections/log_targets.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/mesh/testing/connections_support.hpp"

namespace quillmere::mesh {
namespace {

using namespace testing;

Peer peer(const std::string& id, std::uint16_t port) {
  return Peer{id, memory_identity(id), local(port), {}};
}

const mesh_event::Request* last_request(const std::vector<MeshEvent>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (const auto* r = std::get_if<mesh_event::Request>(&*it)) return r;
  }
  return nullptr;
}

class Commands : public ::testing::Test {
 public:
  MemoryMesh mesh;

  void SetUp() override {
    mesh.add_all({peer("a", 7001), peer("b", 7002), peer("c", 7003)});
    for (const char* id : {"a", "b", "c"}) mesh.start(id);
    ASSERT_TRUE(mesh.run_until([&] {
      return mesh.connected("a").size() == 2 && mesh.connected("b").size() == 2 &&
             mesh.connected("c").size() == 2;
    }));
  }
  void TearDown() override {
    for (const char* id : {"a", "b", "c"}) mesh.stop(id);
  }

  // Starts a Request from `from` and returns where its outcome lands.
  std::shared_ptr<std::optional<ArrangeResult>> request(const std::string& from,
                                                        const std::string& target) {
    auto result = std::make_shared<std::optional<ArrangeResult>>();
    asio::co_spawn(
        mesh.io,
        mesh.manager(from).request(target, protocol::messages::ArrangeRequest{0, "s", 1, 2}),
        [result](std::exception_ptr, ArrangeResult r) { *result = std::move(r); });
    return result;
  }
};

TEST_F(Commands, ArrangementRepliesComeOnlyFromTheNodeAsked) {
  base::log::TestSink sink;
  auto outcome = request("a", "b");
  ASSERT_TRUE(mesh.run_until([&] { return last_request(mesh.node("b").events) != nullptr; }));
  const mesh_event::Request asked = *last_request(mesh.node("b").events);
  EXPECT_EQ(asked.from, "a");
  EXPECT_EQ(asked.request, 1u);

  // Another member answers the same request id: dropped.
  ASSERT_TRUE(
      mesh.manager("c")
          .links
          ->send_to("a", PeerMessage(protocol::messages::ArrangeReply{
                             asked.request, protocol::messages::arrange_outcome::Done{"forged"}}))
          .value());
  mesh.advance(200ms);
  EXPECT_FALSE(outcome->has_value());
  EXPECT_TRUE(sink.contains(base::log::Level::Warn, targets::manager,
                            "dropped an arrangement reply from a Node the request did not go to"));

  mesh.manager("b").mesh_links().respond("a", asked.request,
                                         protocol::messages::arrange_outcome::Done{"placed"});
  ASSERT_TRUE(mesh.run_until([&] { return outcome->has_value(); }));
  EXPECT_EQ(**outcome, ArrangeResult(protocol::messages::arrange_outcome::Done{"placed"}));

  // A request to this Node itself goes through its own MeshEvent and its own Respond.
  auto own = request("a", "a");
  ASSERT_TRUE(mesh.run_until([&] {
    const auto* r = last_request(mesh.node("a").events);
    return r != nullptr && r->request == 2;
  }));
  EXPECT_EQ(last_request(mesh.node("a").events)->from, "a");
  mesh.manager("a").mesh_links().respond(
      "a", 2, protocol::messages::arrange_outcome::Failed{"no such Screen"});
  ASSERT_TRUE(mesh.run_until([&] { return own->has_value(); }));
  EXPECT_EQ(**own, ArrangeResult(protocol::messages::arrange_outcome::Failed{"no such Screen"}));

  // A target without a link is answered at once; the counter still moves on.
  auto lost = request("a", "zed");
  ASSERT_TRUE(mesh.run_until([&] { return lost->has_value(); }));
  ASSERT_FALSE(lost->value().has_value());
  EXPECT_EQ((*lost)->error().text(), "zed is not connected");
  auto next = request("a", "b");
  ASSERT_TRUE(mesh.run_until([&] {
    const auto* r = last_request(mesh.node("b").events);
    return r != nullptr && r->request == 4;
  }));
}

TEST_F(Commands, LeavingTellsEveryMemberThenClosesTheirLinks) {
  ASSERT_TRUE(mesh.run(mesh.manager("a").leave_mesh()));
  ASSERT_TRUE(mesh.run_until([&] {
    for (const char* other : {"b", "c"}) {
      const Member* m = find_member(*mesh.node(other).replica->view(), "a");
      if (m == nullptr || !m->removed || mesh.connected(other).size() != 1) return false;
    }
    return mesh.connected("a").empty();
  }));
  EXPECT_TRUE(mesh.node("a").replica->is_alone());
  EXPECT_EQ(mesh.node("a").replica->view()->members.size(), 1u);

  // What this Node writes afterwards reaches nobody.
  write_screen(*mesh.node("a").replica, "a-screen", "a", 0);
  mesh.advance(5s);
  EXPECT_FALSE(register_map(*mesh.node("b").replica).contains(RegisterKey::screen("a-screen")));
  EXPECT_TRUE(mesh.connected("a").empty());
}

}  // namespace
}  // namespace quillmere::mesh
