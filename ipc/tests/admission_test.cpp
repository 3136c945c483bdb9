#include "admission.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quillmere/ipc/connection.hpp"

namespace quillmere::ipc {
namespace {

using server::Admission;
using server::ClientIdentity;

// Admission on six places: each step admits one client (or gives one place back) and the table
// says what is expected, and which earlier clients have been cut off by then.
TEST(Admission, OneUserHoldsHalfOnePlaceIsKeptAndThePrivilegedAlwaysGetIn) {
  const ClientIdentity mallory{"1001", false};
  const ClientIdentity eve{"1002", false};
  const ClientIdentity trent{"1003", false};
  const ClientIdentity own{"0", true};
  auto admission = std::make_shared<Admission>(6);
  std::vector<std::optional<Admission::Admitted>> held;
  std::vector<int> cut;
  struct Step {
    const char* name;
    ClientIdentity client;
    bool admitted;
    bool displaced = false;
    bool serve_all = false;  // every client admitted so far completes its first frame first
    std::size_t limit = 0;   // refused: the limit the refusal names
  };
  const std::vector<Step> steps = {
      {"mallory 1", mallory, true},
      {"mallory 2", mallory, true},
      {"mallory 3", mallory, true},
      {"mallory 4: past half", mallory, false, false, false, 3},
      {"eve 1", eve, true},
      {"eve 2", eve, true},
      {"trent: the last place is kept", trent, false, false, false, 5},
      {"own 1 takes the kept place", own, true},
      {"own 2: full, the oldest without a frame goes (mallory 1)", own, true, true},
      {"own 3: full, the next oldest without a frame goes (mallory 2)", own, true, true},
      {"trent: full", trent, false, false, false, 5},
      {"own 4: everybody served, the biggest holder's oldest goes (eve 1)", own, true, true, true},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(s.name);
    if (s.serve_all)
      for (auto& h : held)
        if (h) h->ticket.served();
    auto got = admission->admit(s.client, [&cut, i] { cut.push_back(int(i)); });
    EXPECT_EQ(got.has_value(), s.admitted);
    if (!got) {
      EXPECT_EQ(admission->limit_met(s.client), s.limit);
    }
    if (got) {
      EXPECT_EQ(got->displaced, s.displaced);
    }
    held.push_back(std::move(got));
  }
  EXPECT_EQ(cut, (std::vector<int>{0, 1, 4}));
  EXPECT_EQ(admission->open(), 6u);

  // Places come back with their tickets, also those of clients already cut off.
  held.clear();
  EXPECT_EQ(admission->open(), 0u);
  auto again = admission->admit(mallory, {});
  EXPECT_TRUE(again.has_value());
}

TEST(Admission, AFullServerOfPrivilegedServedClientsRefuses) {
  auto admission = std::make_shared<Admission>(2);
  const ClientIdentity own{"0", true};
  auto a = admission->admit(own, {});
  auto b = admission->admit(own, {});
  ASSERT_TRUE(a && b);
  a->ticket.served();
  b->ticket.served();
  EXPECT_FALSE(admission->admit(own, {}).has_value());
  a.reset();
  EXPECT_TRUE(admission->admit(own, {}).has_value());
}

TEST(FrameBudget, TheNewestUnfinishedFrameGoesWhenTheTotalWouldPassTheCap) {
  auto budget = std::make_shared<connection::FrameBudget>(100);
  std::vector<std::string> cut;
  auto hold = [&](std::string name) {
    return std::make_unique<connection::FrameBudget::Hold>(budget,
                                                           [&cut, name] { cut.push_back(name); });
  };
  auto oldest = hold("oldest");
  auto middle = hold("middle");
  auto newest = hold("newest");
  auto small = hold("small");  // holds nothing counted, so it is never the one to go
  EXPECT_TRUE(oldest->take(40));
  EXPECT_TRUE(middle->take(30));
  EXPECT_TRUE(newest->take(30));
  EXPECT_EQ(budget->held(), 100u);
  // The newest cannot grow past the cap: it is the one to go, and nobody else is cut.
  EXPECT_FALSE(newest->take(31));
  EXPECT_TRUE(cut.empty());
  // An older frame's growth cuts the newest off and takes its share.
  EXPECT_TRUE(oldest->take(60));
  EXPECT_EQ(cut, std::vector<std::string>{"newest"});
  EXPECT_TRUE(newest->cut_off());
  EXPECT_FALSE(newest->take(1));
  EXPECT_FALSE(small->cut_off());
  EXPECT_EQ(budget->held(), 90u);
  newest.reset();
  EXPECT_EQ(budget->held(), 90u);
  // A frame that ends gives its share back.
  middle.reset();
  EXPECT_EQ(budget->held(), 60u);
  EXPECT_TRUE(hold("next")->take(40));
  EXPECT_EQ(budget->held(), 60u);
}

TEST(FrameBody, GrowsKeepingItsBytesFromTheHeapIntoPages) {
  connection::FrameBody body;
  ASSERT_TRUE(body.grow(100));
  std::memcpy(body.data(), "abc", 3);
  for (std::size_t size : {16u * 1024, 64u * 1024, 4u * 1024 * 1024}) {
    ASSERT_TRUE(body.grow(size));
    EXPECT_EQ(body.capacity(), size);
    EXPECT_EQ(std::string(body.data(), 3), "abc");
    body.data()[size - 1] = 'z';
  }
}

}  // namespace
}  // namespace quillmere::ipc
