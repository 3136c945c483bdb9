// Two Nodes started with Node::run in one process, over real QUIC on 127.0.0.1 in real time:
// they find each other through their replicas, link, agree on the lease and publish it; stopping
// one is noticed by the other within 3 s.

#include <gtest/gtest.h>

#include <chrono>

#include "running_nodes.hpp"

namespace quillmere::node {
namespace {

using namespace std::chrono_literals;

class NodeQuicTest : public testing::RunningNodes {
 protected:
  NodeQuicTest() {
    make({"a", "b"}, [](mesh::Replica& r) {
      mesh::testing::write_screen(r, "a-1", "a", 0);
      mesh::testing::write_screen(r, "b-1", "b", 600);
    });
  }
};

TEST_F(NodeQuicTest, TwoNodesLinkOverQuicPublishTheLeaseAndNoticeAStop) {
  start("a");
  start("b");
  ASSERT_TRUE(run_until([&] { return all_linked(); }, 20s));
  ASSERT_TRUE(run_until([&] { return lease_agreed(); }, 10s));
  const auto published = status("a");
  EXPECT_EQ(published.focus->holder, "a");
  EXPECT_EQ(published.focus->screen, "a-1");
  EXPECT_EQ(published.capture.message, std::nullopt);

  stop("a");
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until([&] { return !linked("b", "a"); }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);
}

}  // namespace
}  // namespace quillmere::node
