// Console Nodes that join a Group by address learn who holds the Input lease as soon as their link
// is up, with no input anywhere: two Nodes, and a third that joins once the first two settled.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "console_mesh.hpp"
#include "quillmere/base/testing/temp_folder.hpp"

namespace quillmere::service {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::connected_to;
using testing::ConsoleNode;
using testing::free_port;
using testing::get_status;
using testing::Running;
using testing::within;

struct Member {
  std::string id;
  std::uint16_t port;
  std::unique_ptr<ConsoleNode> folder;
  std::unique_ptr<Running> node;
};

class JoinedLease : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "granting an elevated session takes an administrator";
  }
  Member& start(const std::string& id) {
    Member m{id, free_port(), std::make_unique<ConsoleNode>(root_.path(), id), nullptr};
    m.folder->configure(id, m.port);
    m.node = std::make_unique<Running>(*m.folder);
    return members_.emplace_back(std::move(m));
  }
  // Waits until every Node shows the phase Connected with all the others.
  void await_connected() {
    for (Member& m : members_) {
      std::vector<std::string> others;
      for (const Member& o : members_)
        if (o.id != m.id) others.push_back(o.id);
      std::sort(others.begin(), others.end());
      EXPECT_TRUE(
          within(10s, *m.node, get_status, [&](const json& s) { return connected_to(s, others); }))
          << m.id << ": " << m.node->ask(get_status).dump();
    }
  }
  // Within 1 s every Node names the same Input source and Focus Node, and one is named.
  void expect_one_lease() {
    json seen;
    const bool agreed = within(1s, *members_.front().node, get_status, [&](const json& first) {
      const json& data = first.at("data");
      if (!data.contains("input_source") || data.at("input_source").is_null()) return false;
      seen = json::array();
      for (Member& m : members_) {
        const json s = m.node->ask(get_status).at("data");
        seen.push_back({{"node", m.id},
                        {"input_source", s.value("input_source", json())},
                        {"focus_node", s.value("focus_node", json())}});
        if (s.value("input_source", json()) != data.at("input_source") ||
            s.value("focus_node", json()) != data.value("focus_node", json()))
          return false;
      }
      return true;
    });
    EXPECT_TRUE(agreed) << seen.dump();
  }

  base::testing::TempFolder root_;
  std::deque<Member> members_;  // references to its elements stay valid as it grows
};

TEST_F(JoinedLease, TwoNodesAgreeOnTheLeaseRightAfterTheJoin) {
  Member& ant = start("ant");
  Member& bee = start("bee");
  testing::join_by_address(*bee.node, "bee", *ant.node, ant.port);
  if (HasFatalFailure()) return;
  await_connected();
  expect_one_lease();
}

TEST_F(JoinedLease, AThirdNodeJoiningLaterLearnsTheRunningLease) {
  Member& ant = start("ant");
  Member& cow = start("cow");
  testing::join_by_address(*cow.node, "cow", *ant.node, ant.port);
  if (HasFatalFailure()) return;
  await_connected();
  expect_one_lease();
  // bee joins through cow: its id is below cow's and above the holder's, so a claim of its own
  // would beat the running lease.
  Member& bee = start("bee");
  testing::join_by_address(*bee.node, "bee", *cow.node, cow.port);
  if (HasFatalFailure()) return;
  await_connected();
  expect_one_lease();
  EXPECT_EQ(bee.node->ask(get_status).at("data").at("input_source"), "ant");
}

}  // namespace
}  // namespace quillmere::service
