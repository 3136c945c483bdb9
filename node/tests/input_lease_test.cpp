// The Input lease on one Node: claims and their order, requests, offers, acknowledgements and
// commits, members that come and go, the election of the first holder, and Screens it does not
// know.

#include "quillmere/node/input_lease.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "quillmere/base/log.hpp"
#include "quillmere/node/log_targets.hpp"
#include "quillmere/node/testing/recording_links.hpp"

namespace quillmere::node {
namespace {

using testing::recording_sender;
using testing::RecordingLinks;
using testing::SentMessage;

Focus claim(std::uint64_t epoch, std::string source, std::string focus_node = "a",
            std::string screen = "a-screen") {
  return Focus{epoch, std::move(source), std::move(focus_node), std::move(screen), 300, 200};
}

std::vector<std::pair<std::string, PeerMessage>> sent(RecordingLinks& links) {
  std::vector<std::pair<std::string, PeerMessage>> out;
  for (SentMessage& s : links.take()) out.emplace_back(s.to, std::move(s.message));
  return out;
}

using Sent = std::vector<std::pair<std::string, PeerMessage>>;

mesh::Member member(std::string id, bool removed = false) {
  mesh::Member m;
  m.node_id = std::move(id);
  m.removed = removed;
  return m;
}

class LeaseTest : public ::testing::Test {
 protected:
  LeaseTest() {
    for (const char* node : {"a", "b", "c"})
      topology_.screens.push_back(domain::Screen::new_assumed(node, 0, 0));
  }
  std::optional<LeaseAdoption> apply(std::string_view from, const PeerMessage& message) {
    return lease_.apply_message(sender_, from, message, topology_);
  }
  // This Node ("b") holds the lease at `epoch`, settled, with every other member's capture ready.
  void hold(std::uint64_t epoch = 3) {
    lease_.set_current(claim(epoch, "b", "b", "b-screen"), true);
    lease_.capture = {{"a", true}, {"c", true}};
  }

  base::clock::VirtualTime time_;
  asio::io_context io_;
  std::pair<Sender, std::shared_ptr<RecordingLinks>> made_ = recording_sender("b", {"a", "c"});
  Sender& sender_ = made_.first;
  RecordingLinks& links_ = *made_.second;
  domain::Topology topology_;
  InputLease lease_;
};

TEST(ClaimOrder, EpochThenInputSourceBytes) {
  struct Case {
    Focus a;
    Focus b;
    bool a_stronger;
  };
  const std::vector<Case> cases = {
      {claim(2, "a"), claim(1, "z"), true},
      {claim(1, "b"), claim(1, "a"), true},
      {claim(1, "a"), claim(1, "b"), false},
      {claim(1, "ab"), claim(1, "a"), true},    // a shorter id first on a common prefix
      {claim(1, "\xff"), claim(1, "z"), true},  // bytes, not signed characters
      {claim(1, "a"), claim(1, "a", "b"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stronger(c.a, c.b), c.a_stronger)
        << c.a.epoch << c.a.input_source << " " << c.b.epoch << c.b.input_source;
  }
}

TEST_F(LeaseTest, ClaimsResolveTheSameWayOnEveryNode) {
  // No record: any claim is taken.
  EXPECT_EQ(apply("a", protocol::messages::Focus{claim(1, "a")}),
            (LeaseAdoption{claim(1, "a"), true}));
  lease_.set_current(claim(1, "c", "c", "c-screen"), true);
  // A weaker claim is answered with the settled record, and not taken.
  EXPECT_EQ(apply("a", protocol::messages::Focus{claim(1, "a")}), std::nullopt);
  EXPECT_EQ(sent(links_), (Sent{{"a", protocol::messages::Focus{claim(1, "c", "c", "c-screen")}}}));
  // The holder repeating or moving its own claim is taken; another Node repeating it is not.
  const Focus moved = claim(1, "c", "a", "a-screen");
  EXPECT_EQ(apply("c", protocol::messages::Focus{moved}), (LeaseAdoption{moved, true}));
  EXPECT_EQ(apply("a", protocol::messages::Focus{moved}), std::nullopt);
  EXPECT_TRUE(sent(links_).empty());
  // A stronger claim is taken at any time.
  EXPECT_EQ(apply("a", protocol::messages::Focus{claim(2, "a")}),
            (LeaseAdoption{claim(2, "a"), true}));
  // An unsettled Node does not defend its record.
  lease_.set_current(claim(5, "c"), false);
  EXPECT_EQ(apply("a", protocol::messages::Focus{claim(4, "a")}), std::nullopt);
  EXPECT_TRUE(sent(links_).empty());
}

TEST_F(LeaseTest, ClaimsOnScreensThisNodeDoesNotKnowWaitForThem) {
  base::log::TestSink sink;
  EXPECT_EQ(apply("a", protocol::messages::Focus{claim(1, "a", "a", "nowhere")}), std::nullopt);
  auto warned = sink.find(base::log::Level::Warn, targets::input_source, "Screen");
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_EQ(warned[0].field("screen"), "nowhere");
  EXPECT_EQ(warned[0].field("from"), "a");

  // The claim waits for its Screen, and meanwhile this Node claims nothing of its own.
  EXPECT_EQ(lease_.unplaced, (UnplacedClaim{"a", claim(1, "a", "a", "nowhere")}));
  EXPECT_FALSE(lease_.should_claim(sender_, {member("b")}, true));
  EXPECT_EQ(lease_.take_placeable(topology_), std::nullopt);
  domain::Topology grown = topology_;
  grown.screens.push_back(domain::Screen::new_assumed("a", 600, 0));
  grown.screens.back().id = "nowhere";
  EXPECT_EQ(lease_.take_placeable(grown), (UnplacedClaim{"a", claim(1, "a", "a", "nowhere")}));
  EXPECT_EQ(lease_.unplaced, std::nullopt);
  // A claim taken meanwhile that is at least as strong makes the waiting one moot.
  apply("c", protocol::messages::Focus{claim(2, "c", "a", "nowhere")});
  lease_.set_current(claim(2, "c"), true);
  EXPECT_EQ(lease_.unplaced, std::nullopt);

  lease_.set_current(claim(1, "a"), true);
  EXPECT_EQ(apply("a", protocol::messages::LeaseHandover{claim(2, "b", "a", "nowhere")}),
            std::nullopt);
  EXPECT_EQ(lease_.granted_by, std::nullopt);
  EXPECT_EQ(sink.find(base::log::Level::Warn, targets::input_source, "Screen").size(), 3U);
  EXPECT_TRUE(sent(links_).empty());
}

TEST_F(LeaseTest, TheHolderRecordsOneReadyRequester) {
  hold();
  lease_.capture["c"] = false;
  apply("a", protocol::messages::LeaseRequest{2});  // an old epoch
  apply("c", protocol::messages::LeaseRequest{3});  // its capture does not run
  apply("d", protocol::messages::LeaseRequest{3});  // never reported its capture
  EXPECT_EQ(lease_.requester, std::nullopt);
  EXPECT_EQ(lease_.pending_deadline(), std::nullopt);
  apply("a", protocol::messages::LeaseRequest{3});
  lease_.capture["c"] = true;
  apply("c", protocol::messages::LeaseRequest{3});  // one requester at a time
  EXPECT_EQ(lease_.requester, "a");
  EXPECT_EQ(lease_.pending_deadline(), lease_.activity + handover_quiet);

  // Local input on the holder moves the deadline.
  base::clock::advance(io_, std::chrono::milliseconds(200));
  EXPECT_TRUE(lease_.request(sender_));
  EXPECT_EQ(lease_.pending_deadline(), base::clock::Clock::now() + handover_quiet);
}

TEST_F(LeaseTest, ANonHolderAsksOncePerRecord) {
  EXPECT_FALSE(lease_.request(sender_));  // no record: nobody to ask
  lease_.set_current(claim(4, "a"), true);
  EXPECT_FALSE(lease_.request(sender_));
  EXPECT_FALSE(lease_.request(sender_));
  EXPECT_EQ(sent(links_), (Sent{{"a", protocol::messages::LeaseRequest{4}}}));
  // The holder left: the next input asks whoever holds next.
  lease_.forget_member(sender_, "a");
  links_.unlink("a");
  EXPECT_FALSE(lease_.request(sender_));
  EXPECT_FALSE(lease_.request_sent);
  lease_.set_current(claim(5, "c"), true);
  EXPECT_FALSE(lease_.request(sender_));
  EXPECT_EQ(sent(links_), (Sent{{"c", protocol::messages::LeaseRequest{5}}}));
}

TEST_F(LeaseTest, HandOverFromTheHolderSide) {
  hold();
  apply("a", protocol::messages::LeaseRequest{3});
  const std::optional<Focus> offered = lease_.begin_handover(sender_);
  const Focus expected = claim(4, "a", "b", "b-screen");
  ASSERT_EQ(offered, expected);
  EXPECT_EQ(lease_.requester, std::nullopt);
  lease_.set_current(*offered, false);
  ASSERT_TRUE(lease_.pending_offer);
  EXPECT_EQ(lease_.pending_offer->awaited, (std::set<std::string, std::less<>>{"a", "c"}));
  EXPECT_EQ(sent(links_), (Sent{{"a", protocol::messages::LeaseHandover{expected}},
                                {"c", protocol::messages::LeaseHandover{expected}}}));

  // Stray acknowledgements change nothing; a member linking again gets the offer again.
  apply("c", protocol::messages::LeaseAck{3});
  lease_.answer_member(sender_, "c", true, true);
  EXPECT_EQ(sent(links_), (Sent{{"c", protocol::messages::LeaseHandover{expected}},
                                {"c", protocol::messages::InputReady{true}},
                                {"c", protocol::messages::CanInsert{true}}}));
  apply("a", protocol::messages::LeaseAck{4});
  EXPECT_TRUE(sent(links_).empty());
  // The last awaited member leaves: it counts as acknowledged and the new holder gets the commit.
  lease_.forget_member(sender_, "c");
  EXPECT_EQ(sent(links_), (Sent{{"a", protocol::messages::LeaseCommit{4}}}));
  // The new holder linking again gets the commit again.
  lease_.answer_member(sender_, "a", true, false);
  EXPECT_EQ(sent(links_), (Sent{{"a", protocol::messages::LeaseCommit{4}},
                                {"a", protocol::messages::InputReady{true}},
                                {"a", protocol::messages::CanInsert{false}}}));
  // Its own claim settles this Node and ends the offer.
  EXPECT_EQ(apply("a", protocol::messages::Focus{expected}), (LeaseAdoption{expected, true}));
  lease_.set_current(expected, true);
  EXPECT_FALSE(lease_.pending_offer);
}

TEST_F(LeaseTest, NoHandOverWhenItCannotHappen) {
  hold();
  apply("a", protocol::messages::LeaseRequest{3});
  links_.unlink("a");
  EXPECT_EQ(lease_.begin_handover(sender_), std::nullopt);
  EXPECT_EQ(lease_.requester, std::nullopt);  // dropped: it must ask again

  links_.link("a");
  hold(std::numeric_limits<std::uint64_t>::max());
  apply("a", protocol::messages::LeaseRequest{std::numeric_limits<std::uint64_t>::max()});
  EXPECT_EQ(lease_.begin_handover(sender_), std::nullopt);
  EXPECT_EQ(lease_.begin_handover(sender_), std::nullopt);  // nobody asks any more
  EXPECT_TRUE(sent(links_).empty());
}

TEST_F(LeaseTest, HandOverFromTheOtherSides) {
  lease_.set_current(claim(3, "a"), true);
  // Offers from a Node that does not hold, or that skip an epoch, are ignored.
  EXPECT_EQ(apply("c", protocol::messages::LeaseHandover{claim(4, "b")}), std::nullopt);
  EXPECT_EQ(apply("a", protocol::messages::LeaseHandover{claim(5, "b")}), std::nullopt);
  EXPECT_EQ(apply("a", protocol::messages::LeaseHandover{claim(4, "a")}), std::nullopt);
  // The holder's offer naming this Node: taken unsettled, the holder recorded as granting it.
  EXPECT_EQ(apply("a", protocol::messages::LeaseHandover{claim(4, "b")}),
            (LeaseAdoption{claim(4, "b"), false}));
  EXPECT_EQ(lease_.granted_by, "a");
  lease_.set_current(claim(4, "b"), false);
  // The same offer again is acknowledged again.
  EXPECT_EQ(apply("a", protocol::messages::LeaseHandover{claim(4, "b")}), std::nullopt);
  EXPECT_EQ(sent(links_), (Sent{{"a", protocol::messages::LeaseAck{4}}}));
  // Only the granting Node's commit for this epoch settles it.
  EXPECT_EQ(apply("c", protocol::messages::LeaseCommit{4}), std::nullopt);
  EXPECT_EQ(apply("a", protocol::messages::LeaseCommit{3}), std::nullopt);
  EXPECT_EQ(apply("a", protocol::messages::LeaseCommit{4}), (LeaseAdoption{claim(4, "b"), true}));
  EXPECT_EQ(lease_.granted_by, std::nullopt);
  EXPECT_EQ(apply("a", protocol::messages::LeaseCommit{4}), std::nullopt);
}

TEST_F(LeaseTest, ElectionOfTheFirstHolder) {
  const std::vector<mesh::Member> alone{member("b")};
  const std::vector<mesh::Member> three{member("a"), member("b"), member("c"),
                                        member("gone", true)};
  EXPECT_TRUE(lease_.should_claim(sender_, alone, true));
  EXPECT_FALSE(lease_.should_claim(sender_, alone, false));
  // A linked member that has not reported its capture yet holds the election back.
  EXPECT_FALSE(lease_.should_claim(sender_, three, true));
  lease_.capture = {{"a", false}, {"c", true}};
  EXPECT_TRUE(lease_.should_claim(sender_, three, true));  // a cannot capture, c is greater
  lease_.capture["a"] = true;
  EXPECT_FALSE(lease_.should_claim(sender_, three, true));  // a is smaller and ready: a claims
  // A member without a link takes no part: one switched off blocks nobody.
  links_.unlink("a");
  lease_.capture.erase("a");
  EXPECT_TRUE(lease_.should_claim(sender_, three, true));
  // But with members and no link at all, this Node waits for its links first.
  links_.unlink("c");
  EXPECT_FALSE(lease_.should_claim(sender_, three, true));
  // A holder known: no claim.
  lease_.set_current(claim(1, "a"), true);
  EXPECT_FALSE(lease_.should_claim(sender_, alone, true));
}

TEST_F(LeaseTest, ReportingALostInputSource) {
  EXPECT_FALSE(lease_.report_source_lost(sender_));
  lease_.set_current(claim(2, "x", "b", "b-screen"), true);
  EXPECT_FALSE(lease_.report_source_lost(sender_));  // this Node has Focus: nobody to tell
  lease_.set_current(claim(2, "x", "a"), true);
  EXPECT_TRUE(lease_.report_source_lost(sender_));
  EXPECT_TRUE(lease_.report_source_lost(sender_));
  EXPECT_EQ(sent(links_), (Sent{{"a", protocol::messages::FocusQuery{2, "x"}}}));
  // The Focus Node linking again hears it again.
  lease_.answer_member(sender_, "a", false, true);
  EXPECT_EQ(sent(links_), (Sent{{"a", protocol::messages::Focus{claim(2, "x", "a")}},
                                {"a", protocol::messages::InputReady{false}},
                                {"a", protocol::messages::CanInsert{true}},
                                {"a", protocol::messages::FocusQuery{2, "x"}}}));
  // Focus moving to another Node makes it a new report.
  lease_.set_current(claim(2, "x", "c", "c-screen"), true);
  EXPECT_FALSE(lease_.loss_reported);
}

}  // namespace
}  // namespace quillmere::node
