// The store's session unlock against a service the test plays by hand, in virtual time: the
// elevation toggle, its two 5-second limits, the launcher's exit codes and protected actions.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <deque>
#include <future>
#include <thread>

#include "fake_service.hpp"
#include "one_shot.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/configurator_kit/store.hpp"
#include "spawned.hpp"

namespace quillmere::configurator_kit {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::id_of;

constexpr std::string_view nonce = "0123456789abcdef0123456789ABCDEF";

std::string detail(const std::optional<IpcFailure>& f) {
  return f ? f->code.value_or("") + ": " + f->detail.value_or("") : "none";
}

// A store on one connection whose io the test thread drives in virtual time.
struct Unlock {
  base::clock::VirtualTime time;
  asio::io_context io;
  NodeStore store{
      io.get_executor(),
      NodeConnector([](NodeConnection::EventHandler)
                        -> asio::awaitable<LinkResult<std::shared_ptr<NodeConnection>>> {
        co_return std::unexpected(LinkError::closed());
      }),
      1s};
  FakeService service;
  std::shared_ptr<NodeConnection> connection;
  std::vector<std::string> launched;  // the nonces the launcher was given
  std::deque<std::int32_t> exit_codes;
  // When set, the launcher waits for it before answering.
  std::shared_ptr<OneShot<bool>> prompt;

  Unlock() {
    auto pair = testing::socket_pair(io);
    service = std::move(pair.service);
    connection = NodeConnection::open(io.get_executor(), std::move(pair.client),
                                      [this](const NodeEvent& e) { store.apply(e); });
    store.set_connection(connection, ConnectionState::Connected, ConnectionFailure::None);
  }
  ~Unlock() {
    service.close();
    settle();
  }

  ElevationLauncher launcher() {
    return [this](std::string n) -> asio::awaitable<std::int32_t> {
      launched.push_back(n);
      if (prompt) {
        auto waiting = prompt->wait();
        co_await std::move(waiting);
      }
      std::int32_t code = 0;
      if (!exit_codes.empty()) {
        code = exit_codes.front();
        exit_codes.pop_front();
      }
      co_return code;
    };
  }

  // Runs what is ready, giving the sockets a moment between rounds.
  void settle() {
    for (int i = 0; i < 5; ++i) {
      base::clock::run_ready(io);
      std::this_thread::sleep_for(2ms);
    }
    base::clock::run_ready(io);
  }
  template <class T>
  testing::Spawned<T> start(asio::awaitable<T> work) {
    auto f = testing::spawned(io, std::move(work));
    settle();
    return f;
  }
  // The next request, its type checked; its id.
  std::uint64_t expect(std::string_view type) {
    settle();
    const std::string body = service.next(500ms);
    EXPECT_NE(body.find("\"type\":\"" + std::string(type) + "\""), std::string::npos) << body;
    return id_of(body);
  }
  void answer(std::uint64_t id, std::string_view response) {
    service.answer(id, response);
    settle();
  }
  void grant_nonce() {
    answer(expect("RequestElevation"),
           R"({"type":"ElevationNonce","data":")" + std::string(nonce) + "\"}");
  }
  void elevation(bool elevated) {
    service.push(std::string(R"({"type":"Elevation","data":{"elevated":)") +
                 (elevated ? "true" : "false") + "}}");
    settle();
  }
  // Elevated, as if an earlier unlock had been confirmed.
  void elevated() {
    elevation(true);
    ASSERT_TRUE(store.is_elevated());
  }
  bool quiet() {
    settle();
    return service.next(20ms).empty();
  }
};

TEST(SessionUnlock, AToggleUnlocksOnceTheElevationEventConfirmsIt) {
  Unlock u;
  auto toggle = u.start(u.store.change_elevation_async(u.launcher(), false));
  EXPECT_FALSE(u.store.can_toggle_elevation());
  // A second toggle while the change is under way answers at once and sends nothing.
  auto second = u.start(u.store.change_elevation_async(u.launcher(), false));
  ASSERT_TRUE(second.ready());
  EXPECT_EQ(detail(second.get()), "none");
  u.grant_nonce();
  ASSERT_EQ(u.launched, std::vector<std::string>{std::string(nonce)});
  EXPECT_FALSE(toggle.ready());
  u.elevation(true);
  ASSERT_TRUE(toggle.ready());
  EXPECT_EQ(detail(toggle.get()), "none");
  EXPECT_TRUE(u.store.is_elevated());
  EXPECT_TRUE(u.store.can_toggle_elevation());
  EXPECT_TRUE(u.quiet());
}

TEST(SessionUnlock, TheLaunchersExitCodeDecidesTheFailure) {
  struct Case {
    std::int32_t code;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {50, "elevation_refused: "},       {51, "not_connected: "},
      {52, "elevation_launch_failed: "}, {53, "none"},
      {54, "elevation_launch_failed: "}, {7, "elevation_launch_failed: "},
  };
  for (const Case& c : cases) {
    Unlock u;
    u.exit_codes = {c.code};
    auto toggle = u.start(u.store.change_elevation_async(u.launcher(), false));
    u.grant_nonce();
    ASSERT_TRUE(toggle.ready()) << c.code;
    EXPECT_EQ(detail(toggle.get()), c.failure) << c.code;
    EXPECT_FALSE(u.store.is_elevated());
    EXPECT_TRUE(u.store.can_toggle_elevation());
  }
}

TEST(SessionUnlock, TheNonceRequestAndTheConfirmationHaveFiveSecondsEach) {
  {
    // No answer to the nonce request: nothing is launched.
    Unlock u;
    auto toggle = u.start(u.store.change_elevation_async(u.launcher(), false));
    u.expect("RequestElevation");
    base::clock::advance(u.io, 4999ms);
    EXPECT_FALSE(toggle.ready());
    base::clock::advance(u.io, 1ms);
    u.settle();
    ASSERT_TRUE(toggle.ready());
    EXPECT_EQ(detail(toggle.get()), "not_connected: ");
    EXPECT_TRUE(u.launched.empty());
  }
  {
    // Granted, but no Elevation event follows; the prompt took longer than both limits.
    Unlock u;
    u.prompt = std::make_shared<OneShot<bool>>();
    auto toggle = u.start(u.store.change_elevation_async(u.launcher(), false));
    u.grant_nonce();
    base::clock::advance(u.io, 60s);
    EXPECT_FALSE(toggle.ready());
    u.prompt->complete(true);
    u.settle();
    base::clock::advance(u.io, 4999ms);
    EXPECT_FALSE(toggle.ready());
    base::clock::advance(u.io, 1ms);
    u.settle();
    ASSERT_TRUE(toggle.ready());
    EXPECT_EQ(detail(toggle.get()), "not_connected: ");
    EXPECT_FALSE(u.store.is_elevated());
  }
}

TEST(SessionUnlock, AnEventBeforeTheChildEndsConfirmsOnlyWhenItFlipsTheState) {
  Unlock u;
  u.prompt = std::make_shared<OneShot<bool>>();
  auto toggle = u.start(u.store.change_elevation_async(u.launcher(), false));
  u.grant_nonce();
  u.elevation(false);  // the same state: no confirmation
  u.elevation(true);   // the grant arrived before the child exited
  EXPECT_FALSE(toggle.ready());
  u.prompt->complete(true);
  u.settle();
  ASSERT_TRUE(toggle.ready());
  EXPECT_EQ(detail(toggle.get()), "none");
}

TEST(SessionUnlock, LockingSendsDropElevationAndWaitsForTheEvent) {
  {
    Unlock u;
    u.elevated();
    auto toggle = u.start(u.store.change_elevation_async(u.launcher(), false));
    u.answer(u.expect("DropElevation"), R"({"type":"Ok"})");
    EXPECT_FALSE(toggle.ready());
    u.elevation(false);
    ASSERT_TRUE(toggle.ready());
    EXPECT_EQ(detail(toggle.get()), "none");
    EXPECT_FALSE(u.store.is_elevated());
    EXPECT_TRUE(u.launched.empty());
  }
  {
    // Without the event within 5 s.
    Unlock u;
    u.elevated();
    auto toggle = u.start(u.store.change_elevation_async(u.launcher(), false));
    u.answer(u.expect("DropElevation"), R"({"type":"Ok"})");
    base::clock::advance(u.io, 5s);
    u.settle();
    ASSERT_TRUE(toggle.ready());
    EXPECT_EQ(detail(toggle.get()), "not_connected: ");
  }
  struct Case {
    std::string answer, failure;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"type":"Error","data":{"code":"busy","detail":"Try later"}})", "busy: Try later"},
           {R"({"type":"Topology","data":{"revision":1,"screens":[]}})", "unexpected_response: "},
       }) {
    Unlock u;
    u.elevated();
    auto toggle = u.start(u.store.change_elevation_async(u.launcher(), false));
    u.answer(u.expect("DropElevation"), c.answer);
    ASSERT_TRUE(toggle.ready()) << c.answer;
    EXPECT_EQ(detail(toggle.get()), c.failure);
    // An unlock-only call does nothing while elevated.
    auto only = u.start(u.store.change_elevation_async(u.launcher(), true));
    ASSERT_TRUE(only.ready());
    EXPECT_EQ(detail(only.get()), "none");
    EXPECT_TRUE(u.quiet());
  }
}

TEST(SessionUnlock, LosingTheConnectionEndsTheWaitAtOnce) {
  Unlock u;
  auto toggle = u.start(u.store.change_elevation_async(u.launcher(), false));
  u.grant_nonce();
  EXPECT_FALSE(toggle.ready());
  u.service.close();
  u.settle();
  ASSERT_TRUE(toggle.ready());
  EXPECT_EQ(detail(toggle.get()), "not_connected: ");
}

TEST(SessionUnlock, WithoutAConnectionATogglesDoesNothing) {
  Unlock u;
  u.store.set_connection(nullptr, ConnectionState::Disconnected, ConnectionFailure::Lost);
  auto toggle = u.start(u.store.change_elevation_async(u.launcher(), false));
  ASSERT_TRUE(toggle.ready());
  EXPECT_EQ(detail(toggle.get()), "none");
  EXPECT_FALSE(u.store.can_toggle_elevation());
  EXPECT_TRUE(u.quiet());
}

// A protected action that counts its runs.
struct Action {
  int runs = 0;
  NodeStore::ProtectedAction run() {
    return [this]() -> asio::awaitable<void> {
      ++runs;
      co_return;
    };
  }
};

NodeStore::Confirmation answer_with(bool yes, int* asked) {
  return [yes, asked]() -> asio::awaitable<bool> {
    ++*asked;
    co_return yes;
  };
}

TEST(ProtectedActions, RunAtOnceWhileElevatedAfterTheirConfirmation) {
  Unlock u;
  u.elevated();
  Action action;
  int asked = 0;
  auto declined = u.start(u.store.run_protected_async(
      u.launcher(), [] { return true; }, action.run(), answer_with(false, &asked)));
  ASSERT_TRUE(declined.ready());
  EXPECT_EQ(detail(declined.get()), "none");
  EXPECT_EQ(action.runs, 0);
  auto confirmed = u.start(u.store.run_protected_async(
      u.launcher(), [] { return true; }, action.run(), answer_with(true, &asked)));
  ASSERT_TRUE(confirmed.ready());
  EXPECT_EQ(detail(confirmed.get()), "none");
  EXPECT_EQ(action.runs, 1);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(u.launched.empty());
  EXPECT_TRUE(u.quiet());
}

TEST(ProtectedActions, UnlockFirstAndOnlyTheNewestCallRuns) {
  Unlock u;
  Action first, second;
  auto one = u.start(u.store.run_protected_async(
      u.launcher(), [] { return true; }, first.run(), std::nullopt));
  auto two = u.start(u.store.run_protected_async(
      u.launcher(), [] { return true; }, second.run(), std::nullopt));
  u.grant_nonce();
  EXPECT_EQ(u.launched.size(), 1u);  // one change for both
  u.elevation(true);
  ASSERT_TRUE(one.ready() && two.ready());
  EXPECT_EQ(detail(one.get()), "none");
  EXPECT_EQ(detail(two.get()), "none");
  EXPECT_EQ(first.runs, 0);
  EXPECT_EQ(second.runs, 1);
}

TEST(ProtectedActions, ADeclinedOrUnwantedUnlockRunsNothing) {
  {
    Unlock u;
    u.exit_codes = {53};
    Action action;
    auto call = u.start(u.store.run_protected_async(
        u.launcher(), [] { return true; }, action.run(), std::nullopt));
    u.grant_nonce();
    ASSERT_TRUE(call.ready());
    EXPECT_EQ(detail(call.get()), "none");
    EXPECT_EQ(action.runs, 0);
  }
  {
    // The page stops wanting the action while the unlock runs.
    Unlock u;
    Action action;
    bool wanted = true;
    auto call = u.start(u.store.run_protected_async(
        u.launcher(), [&] { return wanted; }, action.run(), std::nullopt));
    u.grant_nonce();
    wanted = false;
    u.elevation(true);
    ASSERT_TRUE(call.ready());
    EXPECT_EQ(detail(call.get()), "none");
    EXPECT_EQ(action.runs, 0);
    EXPECT_TRUE(u.store.is_elevated());
  }
  {
    // The connection goes during the unlock.
    Unlock u;
    Action action;
    auto call = u.start(u.store.run_protected_async(
        u.launcher(), [] { return true; }, action.run(), std::nullopt));
    u.grant_nonce();
    u.service.close();
    u.settle();
    ASSERT_TRUE(call.ready());
    EXPECT_EQ(detail(call.get()), "not_connected: ");
    EXPECT_EQ(action.runs, 0);
  }
}

TEST(ProtectedActions, JoinAnUnlockTheToggleStartedAndTakeOverItsFailure) {
  Unlock u;
  u.exit_codes = {50};
  Action action;
  auto toggle = u.start(u.store.change_elevation_async(u.launcher(), false));
  auto call = u.start(u.store.run_protected_async(
      u.launcher(), [] { return true; }, action.run(), std::nullopt));
  u.grant_nonce();
  ASSERT_TRUE(toggle.ready() && call.ready());
  EXPECT_EQ(detail(toggle.get()), "none");
  EXPECT_EQ(detail(call.get()), "elevation_refused: ");
  EXPECT_EQ(u.launched.size(), 1u);
  EXPECT_EQ(action.runs, 0);
}

TEST(ProtectedActions, GiveUpWhileALockIsInProgress) {
  Unlock u;
  u.elevated();
  Action action;
  auto toggle = u.start(u.store.change_elevation_async(u.launcher(), false));
  const std::uint64_t drop = u.expect("DropElevation");
  auto call = u.start(u.store.run_protected_async(
      u.launcher(), [] { return true; }, action.run(), std::nullopt));
  ASSERT_TRUE(call.ready());
  EXPECT_EQ(detail(call.get()), "none");
  EXPECT_EQ(action.runs, 0);
  u.answer(drop, R"({"type":"Ok"})");
  u.elevation(false);
  ASSERT_TRUE(toggle.ready());
  EXPECT_EQ(detail(toggle.get()), "none");
}

}  // namespace
}  // namespace quillmere::configurator_kit
