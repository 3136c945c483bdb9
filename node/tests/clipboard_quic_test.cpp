// Two Nodes over real QUIC on 127.0.0.1 with in-memory clipboards: their connection managers,
// clipboard threads and relay tasks, with Focus set by the test.

#include <gtest/gtest.h>

#include "quillmere/base/log.hpp"
#include "quillmere/base/testing/large_copy_limit.hpp"
#include "quillmere/node/testing/clipboard_nodes.hpp"

namespace quillmere::node {
namespace {

using mesh::testing::eventually;
using testing::ClipboardPair;
using testing::text_copy;

using base::testing::large_copy_limit;

struct ClipboardQuic : ::testing::Test {
  mesh::testing::ThreadPool rt;
  ClipboardPair pair{rt};
  testing::ClipboardNode& a = pair.a;
  testing::ClipboardNode& b = pair.b;
  base::log::TestSink logs;

  void focus_on(const char* node) { pair.focus_on(node); }
  void copy_on_a_and_hop(domain::ClipboardCopy copy) { pair.copy_on_a_and_hop(std::move(copy)); }
  void set_policy(protocol::registers::ClipboardPolicy policy) {
    a.policy.set(policy);
    b.policy.set(policy);
  }
  bool b_holds(const domain::ClipboardCopy& copy,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return eventually([&] { return b.board->content() == copy; }, limit);
  }
};

TEST_F(ClipboardQuic, EveryFormatReachesTheFocusNode) {
  const domain::ClipboardCopy copy{
      {domain::ClipboardText{"hello"}, domain::ClipboardHtml{"<b>hello</b>"},
       domain::ClipboardRtf{{'{', '\\', 'r', 't', 'f', '}'}},
       domain::ClipboardPng{{0x89, 'P', 'N', 'G'}}},
      false};
  copy_on_a_and_hop(copy);
  ASSERT_TRUE(b_holds(copy));
  EXPECT_TRUE(eventually([&] {
    return a.outcome.get() == std::optional<domain::ClipboardOutcome>(
                                  domain::clipboard_outcome::Delivered{"a", "b", {}});
  }));
}

TEST_F(ClipboardQuic, ConcealedCopiesFollowThePolicy) {
  set_policy({true, true});
  copy_on_a_and_hop(text_copy("password", true));
  ASSERT_TRUE(b_holds(text_copy("password", true)));

  set_policy({true, false});
  copy_on_a_and_hop(text_copy("another password", true));
  EXPECT_TRUE(eventually([&] {
    return a.outcome.get() ==
           std::optional<domain::ClipboardOutcome>(
               domain::clipboard_outcome::Skipped{"a", domain::ClipboardSkipReason::Concealed});
  }));
  EXPECT_EQ(b.board->content(), text_copy("password", true));
}

TEST_F(ClipboardQuic, LargeCopiesTravelWholeOrWithoutTheFormatsOverTheLimit) {
  // 32 MiB of text exactly: relayed whole on its own stream.
  const domain::ClipboardCopy largest = text_copy(std::string(clipboard::relay_limit, 'x'));
  copy_on_a_and_hop(largest);
  ASSERT_TRUE(b_holds(largest, large_copy_limit));

  // The user copies on B while A's next 32 MiB are still on their way: B's newer Copy stays.
  focus_on("a");
  a.board->user_copies(text_copy(std::string(clipboard::relay_limit, 'y')));
  a.focus_on("b");
  b.focus_on("b");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  b.board->user_copies(text_copy("made on b"));
  EXPECT_TRUE(eventually(
      [&] {
        return logs.contains(base::log::Level::Info, clipboard::target,
                             "kept a newer local Copy over a late incoming Copy");
      },
      large_copy_limit));
  EXPECT_EQ(b.board->content(), text_copy("made on b"));

  // Over the limit with the PNG: the PNG stays behind and A says so.
  const domain::ClipboardCopy over{
      {domain::ClipboardText{"caption"},
       domain::ClipboardPng{std::vector<std::uint8_t>(clipboard::relay_limit, 7)}},
      false};
  copy_on_a_and_hop(over);
  ASSERT_TRUE(b_holds(text_copy("caption")));
  EXPECT_TRUE(eventually([&] {
    return a.outcome.get() ==
           std::optional<domain::ClipboardOutcome>(
               domain::clipboard_outcome::Delivered{"a", "b", {domain::ClipboardKind::Png}});
  }));
  auto trimmed = logs.find(base::log::Level::Info, clipboard::target, "trimmed a Copy");
  ASSERT_EQ(trimmed.size(), 1u);
  EXPECT_EQ(trimmed[0].field("dropped"), "1");
}

}  // namespace
}  // namespace quillmere::node
