// The clipboard's three decisions and the clipboard thread that runs them.

#include "quillmere/node/clipboard.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "quillmere/base/log.hpp"
#include "quillmere/node/testing/memory_clipboard.hpp"

namespace quillmere::node::clipboard {
namespace {

using testing::MemoryClipboard;
using testing::text_copy;

constexpr std::string_view clipboard_target = "quillmere_core::mesh::clipboard";

struct Decisions : ::testing::Test {
  std::shared_ptr<MemoryClipboard> board = std::make_shared<MemoryClipboard>();
  ClipboardRelayState state{board->change_count(), board->change_count(), board};
  base::log::TestSink logs;
};

domain::ClipboardCopy sized(
    std::initializer_list<std::pair<domain::ClipboardKind, std::size_t>> parts) {
  domain::ClipboardCopy copy;
  for (auto [kind, n] : parts) {
    switch (kind) {
      case domain::ClipboardKind::Text:
        copy.representations.emplace_back(domain::ClipboardText{std::string(n, 't')});
        break;
      case domain::ClipboardKind::Html:
        copy.representations.emplace_back(domain::ClipboardHtml{std::string(n, 'h')});
        break;
      case domain::ClipboardKind::Rtf:
        copy.representations.emplace_back(domain::ClipboardRtf{std::vector<std::uint8_t>(n, 'r')});
        break;
      case domain::ClipboardKind::Png:
        copy.representations.emplace_back(domain::ClipboardPng{std::vector<std::uint8_t>(n, 'p')});
        break;
    }
  }
  return copy;
}

TEST_F(Decisions, ALocalCopyIsTakenOnceAndWhatWasThereAtStartIsNot) {
  EXPECT_EQ(take_local_copy(state, true, false), ClipboardStep(step::Unchanged{}));
  board->user_copies(text_copy("hello"));
  EXPECT_EQ(take_local_copy(state, true, false),
            ClipboardStep(step::Relay{text_copy("hello"), 5, {}}));
  EXPECT_EQ(take_local_copy(state, true, false), ClipboardStep(step::Unchanged{}));
  EXPECT_EQ(state.local_copies, 1u);
  EXPECT_TRUE(logs.find(base::log::Level::Info, clipboard_target).empty());
}

TEST_F(Decisions, PolicyAndContentDecideWhetherACopyLeaves) {
  struct Case {
    const char* name;
    domain::ClipboardCopy copy;
    bool relay;
    bool relay_concealed;
    ClipboardStep expected;
    std::string_view logged;  // empty: nothing
  };
  const Case cases[] = {
      {"relay off", text_copy("a"), false, false, step::NotRelayed{}, {}},
      {"empty Copy", domain::ClipboardCopy{}, true, false, step::NotRelayed{}, {}},
      {"concealed kept", text_copy("a", true), true, false,
       step::Skipped{domain::ClipboardSkipReason::Concealed}, "kept a Concealed Copy on this Node"},
      {"concealed relayed",
       text_copy("a", true),
       true,
       true,
       step::Relay{text_copy("a", true), 1, {}},
       {}},
      {"exactly the limit",
       sized({{domain::ClipboardKind::Png, relay_limit}}),
       true,
       false,
       step::Relay{sized({{domain::ClipboardKind::Png, relay_limit}}), relay_limit, {}},
       {}},
      {"too large", sized({{domain::ClipboardKind::Png, relay_limit + 1}}), true, false,
       step::Skipped{domain::ClipboardSkipReason::TooLarge},
       "kept a Copy larger than the relay limit on this Node"},
      {"trimmed",
       sized({{domain::ClipboardKind::Text, 10},
              {domain::ClipboardKind::Html, 20},
              {domain::ClipboardKind::Png, relay_limit}}),
       true, false,
       step::Relay{sized({{domain::ClipboardKind::Text, 10}, {domain::ClipboardKind::Html, 20}}),
                   30,
                   {domain::ClipboardKind::Png}},
       "trimmed a Copy to fit the relay limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    board->user_copies(c.copy);
    EXPECT_EQ(take_local_copy(state, c.relay, c.relay_concealed), c.expected);
    auto infos = logs.find(base::log::Level::Info, clipboard_target);
    if (c.logged.empty()) {
      EXPECT_TRUE(infos.empty());
    } else {
      ASSERT_EQ(infos.size(), 1u);
      EXPECT_EQ(infos[0].message, c.logged);
    }
  }
  auto trimmed = logs.find(base::log::Level::Info, clipboard_target, "trimmed")[0];
  EXPECT_EQ(trimmed.field("dropped"), "1");
  EXPECT_EQ(trimmed.field("size"), "30");
}

TEST_F(Decisions, ARelayedCopyIsWrittenOnlyWithoutANewerLocalOne) {
  EXPECT_EQ(write_relayed_copy(state, text_copy("from B")), ClipboardStep(step::Delivered{}));
  EXPECT_EQ(board->content(), text_copy("from B"));
  EXPECT_TRUE(state.holds_relayed);
  // The written Copy is not taken as a local one.
  EXPECT_EQ(take_local_copy(state, true, false), ClipboardStep(step::Unchanged{}));

  // The user copies and it has not been looked at yet: the count moved.
  board->user_copies(text_copy("mine"));
  EXPECT_EQ(write_relayed_copy(state, text_copy("late")), ClipboardStep(step::KeptLocal{}));
  EXPECT_TRUE(logs.contains(base::log::Level::Info, clipboard_target,
                            "kept a newer local Copy over a late incoming Copy"));
  // Taken but not settled yet: still kept.
  (void)take_local_copy(state, true, false);
  EXPECT_EQ(write_relayed_copy(state, text_copy("late")), ClipboardStep(step::KeptLocal{}));
  state.mark = state.local_copies;
  EXPECT_EQ(write_relayed_copy(state, text_copy("newer")), ClipboardStep(step::Delivered{}));
  EXPECT_EQ(board->content(), text_copy("newer"));
}

TEST_F(Decisions, FailedWritesAndClearsKeepTheCounts) {
  board->fail_writes("clipboard busy");
  const auto before = state;
  EXPECT_EQ(write_relayed_copy(state, text_copy("x")),
            ClipboardStep(step::Failed{"clipboard busy"}));
  EXPECT_EQ(state.seen_count, before.seen_count);
  EXPECT_TRUE(
      logs.contains(base::log::Level::Warn, clipboard_target, "could not write the relayed Copy"));
  state.holds_relayed = true;
  EXPECT_EQ(drop_relayed_copy(state), ClipboardStep(step::Failed{"clipboard busy"}));
  EXPECT_TRUE(
      logs.contains(base::log::Level::Warn, clipboard_target, "could not drop a relayed Copy"));
  EXPECT_EQ(logs.find(base::log::Level::Warn, clipboard_target)[1].field("error"),
            "clipboard busy");
}

TEST_F(Decisions, SwitchingTheRelayOffClearsARelayedCopyOnce) {
  EXPECT_EQ(drop_relayed_copy(state), ClipboardStep(step::Nothing{}));
  ASSERT_EQ(write_relayed_copy(state, text_copy("from B")), ClipboardStep(step::Delivered{}));
  EXPECT_EQ(drop_relayed_copy(state), ClipboardStep(step::Nothing{}));
  EXPECT_EQ(board->content(), std::nullopt);
  EXPECT_TRUE(logs.contains(base::log::Level::Info, clipboard_target,
                            "dropped a relayed Copy because Clipboard relay is off"));
  // The cleared clipboard is no new local Copy, and a later local Copy stays.
  EXPECT_EQ(take_local_copy(state, true, false), ClipboardStep(step::Unchanged{}));
  board->user_copies(text_copy("mine"));
  (void)take_local_copy(state, true, false);
  EXPECT_EQ(drop_relayed_copy(state), ClipboardStep(step::Nothing{}));
  EXPECT_EQ(board->content(), text_copy("mine"));
}

TEST_F(Decisions, WithoutAChangeCountNothingIsNewAndWritesNeedNoSeenCount) {
  board->set_counts(false);
  board->user_copies(text_copy("a"));
  EXPECT_EQ(take_local_copy(state, true, false), ClipboardStep(step::Unchanged{}));
  EXPECT_EQ(write_relayed_copy(state, text_copy("b")), ClipboardStep(step::KeptLocal{}));
  state.seen_count.reset();
  EXPECT_EQ(write_relayed_copy(state, text_copy("b")), ClipboardStep(step::Delivered{}));
}

// ---- the thread

struct Thread : ::testing::Test {
  std::shared_ptr<MemoryClipboard> board = std::make_shared<MemoryClipboard>();
  std::shared_ptr<PolicyState> policy = std::make_shared<PolicyState>();
  std::optional<base::async::Receiver<ClipboardStep>> reports;
  std::optional<CommandSender> commands;

  void start() {
    auto [tx, rx] = base::async::channel<ClipboardStep>();
    reports.emplace(std::move(rx));
    auto spawned = spawn_thread(board, policy, std::move(tx));
    ASSERT_TRUE(spawned.has_value());
    commands.emplace(std::move(*spawned));
  }
  // The next report, waiting for the thread.
  ClipboardStep next() {
    for (int i = 0; i < 2000; ++i) {
      auto got = reports->try_recv();
      if (got) return std::move(*got);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no report from the clipboard thread";
    return step::Nothing{};
  }
};

TEST_F(Thread, RunsCommandsInOrderAgainstThePolicy) {
  board->user_copies(text_copy("there before"));
  start();
  commands->send(command::LocalChanged{});
  EXPECT_EQ(next(), ClipboardStep(step::Unchanged{}));

  board->user_copies(text_copy("new"));
  commands->send(command::LocalChanged{});
  EXPECT_EQ(next(), ClipboardStep(step::Relay{text_copy("new"), 3, {}}));

  // Counted but not settled: an incoming Copy waits for Settled.
  commands->send(command::Incoming{text_copy("from B")});
  EXPECT_EQ(next(), ClipboardStep(step::KeptLocal{}));
  commands->send(command::Settled{});
  commands->send(command::Incoming{text_copy("from B")});
  EXPECT_EQ(next(), ClipboardStep(step::Delivered{}));

  policy->set({false, false});
  commands->send(command::Incoming{text_copy("ignored")});
  EXPECT_EQ(next(), ClipboardStep(step::KeptLocal{}));
  EXPECT_EQ(board->content(), text_copy("from B"));
  commands->send(command::RelayOff{});
  commands->send(command::RelayOff{});  // nothing to do: no report
  commands->send(command::LocalChanged{});
  EXPECT_EQ(next(), ClipboardStep(step::Unchanged{}));
  EXPECT_EQ(board->content(), std::nullopt);
}

TEST_F(Thread, ResyncTakesTheCurrentCountAsSeen) {
  start();
  board->user_copies(text_copy("mine"));
  commands->send(command::Incoming{text_copy("from B")});
  EXPECT_EQ(next(), ClipboardStep(step::KeptLocal{}));
  commands->send(command::Resync{});
  commands->send(command::Incoming{text_copy("from B")});
  EXPECT_EQ(next(), ClipboardStep(step::Delivered{}));
}

TEST_F(Thread, EndsWhenTheLastSenderGoes) {
  start();
  CommandSender second = *commands;
  commands.reset();
  EXPECT_TRUE(second.send(command::Resync{}));
  { CommandSender gone = std::move(second); }
  // The thread drops the report sender when it ends.
  bool closed = false;
  for (int i = 0; i < 2000 && !closed; ++i) {
    auto got = reports->try_recv();
    closed = !got && got.error() == base::async::AsyncError::Closed;
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace quillmere::node::clipboard
