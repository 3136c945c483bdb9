#pragma once
// What the join-flow tests share over the join world: asking, deciding, a host name for a
// member's address, and a fixture of two Nodes.

#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "joining_fixture.hpp"

namespace quillmere::mesh::testing {

using JoinReply = std::expected<JoinWaiting, JoinFailure>;
using DecideReply = std::expected<void, JoinFailure>;

inline base::async::Receiver<JoinReply> ask(JoinNode& node, JoinTarget target) {
  auto [tx, rx] = base::async::bounded_channel<JoinReply>(1);
  node.flow->join(command::JoinMesh{std::move(target), std::move(tx)});
  return std::move(rx);
}

inline base::async::Receiver<DecideReply> decide(JoinNode& node, std::uint64_t id, bool approve) {
  auto [tx, rx] = base::async::bounded_channel<DecideReply>(1);
  node.flow->decide(command::DecideJoin{id, approve, std::move(tx)});
  return std::move(rx);
}

inline JoinAddress address_of(JoinWorld& world, const JoinNode& member,
                              std::string host = "member.lan") {
  world.hosts[host] = {member.address};
  return JoinAddress{host, member.address.port()};
}

inline const join_status::Failed* failed(const JoinStatus& status) {
  return std::get_if<join_status::Failed>(&status);
}

class Joining : public ::testing::Test {
 public:
  JoinWorld world;
  JoinNode& a = world.add("alpha", 4000);
  JoinNode& b = world.add("bravo", 4001);

  // The asker asks A by address and waits for the Waiting reply.
  JoinWaiting ask_and_wait(JoinNode& asker) {
    auto rx = ask(asker, address_of(world, a));
    auto reply = world.wait_reply(rx);
    EXPECT_TRUE(reply && *reply) << (reply && !*reply ? reply->error().detail : "no reply");
    return reply && *reply ? **reply : JoinWaiting{};
  }

  DecideReply decided(JoinNode& member, std::uint64_t id, bool approve) {
    auto rx = decide(member, id, approve);
    auto reply = world.wait_reply(rx);
    return reply ? *reply : std::unexpected(JoinFailure{JoinCode::JoinFailed, "no reply"});
  }
};

}  // namespace quillmere::mesh::testing
