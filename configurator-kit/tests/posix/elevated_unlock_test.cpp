// Unlocking end to end: a real console Node, the store on its socket, and the elevated child
// started as a real process that grants the nonce as root (this test's launcher starts it
// directly, where a user's Configurator goes through the approval prompt). Also the nonce and
// grant answers a real Node never gives.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "fake_service.hpp"
#include "quillmere/base/child_process.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/configurator_kit/elevated_child.hpp"
#include "quillmere/configurator_kit/elevation.hpp"
#include "quillmere/configurator_kit/registration_system.hpp"
#include "quillmere/configurator_kit/store.hpp"
#include "quillmere/configurator_kit_testing/child_elevation.hpp"
#include "quillmere/service_testing/core_process.hpp"

namespace quillmere::configurator_kit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using service::testing::ConsoleNode;
using service::testing::CoreProcess;

std::string detail(const std::optional<IpcFailure>& f) {
  return f ? f->code.value_or("") + ": " + f->detail.value_or("") : "none";
}

template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

using testing::ChildSystem;

std::vector<std::string> quiet(std::vector<std::string> env) {
  for (auto& e : env)
    if (e.starts_with("SPDLOG_LEVEL=")) e = "SPDLOG_LEVEL=warn";
  return env;
}

TEST(ElevatedUnlock, TheRealChildUnlocksTheStoresConnectionAndLockingDropsIt) {
  base::testing::TempFolder root;
  ConsoleNode node(root.path(), "unlock");
  node.configure("unlock-node", 0);
  CoreProcess process(std::vector<std::string>{}, quiet(node.environment()));
  ASSERT_TRUE(process.wait_for_error_text(node.banner(), 20s)) << process.error();
  base::testing::ThreadPool pool(2);
  NodeStore store(pool.io.get_executor(), node.socket.string(), 1s);
  auto loop = base::async::spawn(pool.io.get_executor(), "quillmere::configurator_kit::store",
                                 [&store] { return store.run_async(); });
  ASSERT_TRUE(eventually([&] { return store.state() == ConnectionState::Connected; }));
  ASSERT_TRUE(eventually([&] { return store.slices().elevation.has_value(); }));
  EXPECT_FALSE(store.is_elevated());

  ChildSystem system(QUILLMERE_ELEVATED_CHILD, node.socket.string());
  EXPECT_EQ(
      detail(pool.run(store.change_elevation_async(ElevationHelper::launcher(system), false))),
      "none");
  EXPECT_EQ(system.starts, 1);
  EXPECT_TRUE(store.is_elevated());
  // A protected request now goes through.
  EXPECT_EQ(detail(pool.run(store.set_lan_discovery_async(false))), "none");
  // Locking again: DropElevation, confirmed by the event.
  EXPECT_EQ(
      detail(pool.run(store.change_elevation_async(ElevationHelper::launcher(system), false))),
      "none");
  EXPECT_FALSE(store.is_elevated());
  EXPECT_EQ(system.starts, 1);
  EXPECT_EQ(pool.run(store.set_lan_discovery_async(true))->code, "elevation_required");

  // A protected action unlocks first, through the child, and then runs.
  int runs = 0;
  auto acting = store.run_protected_async(
      ElevationHelper::launcher(system), [] { return true; },
      [&]() -> asio::awaitable<void> {
        auto setting = store.set_lan_discovery_async(true);
        auto set = co_await std::move(setting);
        EXPECT_EQ(detail(set), "none");
        ++runs;
      },
      std::nullopt);
  EXPECT_EQ(detail(pool.run(std::move(acting))), "none");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(system.starts, 2);

  // Without a Node store: nonce and grant on a connection of its own; an elevated caller grants
  // from a second connection in this process.
  auto own = pool.run(NodeConnection::connect_async(node.socket.string(), {}));
  ASSERT_TRUE(own.has_value());
  auto acquired = pool.run(ElevationHelper::acquire_async(**own, node.socket.string(), true, {}));
  ASSERT_TRUE(acquired.has_value());
  EXPECT_EQ(detail(*acquired), "none");
  auto through_child = pool.run(NodeConnection::connect_async(node.socket.string(), {}));
  ASSERT_TRUE(through_child.has_value());
  acquired = pool.run(ElevationHelper::acquire_async(**through_child, node.socket.string(), false,
                                                     ElevationHelper::launcher(system)));
  ASSERT_TRUE(acquired.has_value());
  EXPECT_EQ(detail(*acquired), "none");
  EXPECT_EQ(system.starts, 3);
  pool.run((*own)->dispose_async());
  pool.run((*through_child)->dispose_async());

  loop.abort();
  pool.run(loop.join());
  process.signal(SIGINT);
  EXPECT_EQ(process.wait_exit(10s), 0) << process.error();
}

TEST(ElevatedUnlock, TheChildWithoutAServiceExitsWith51AfterTheConnectLimit) {
  base::testing::TempFolder root;
  std::vector<std::string> environment{"QUILLMERE_IPC=" + (root.path() / "none.sock").string()};
  const auto started = std::chrono::steady_clock::now();
  auto child = base::process::ChildProcess::start(
      QUILLMERE_ELEVATED_CHILD, {"--elevate-session", "0123456789abcdef0123456789abcdef"},
      environment);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(child->wait(10s), 51);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5500ms);
  // A wrong command line: 52 at once.
  auto wrong = base::process::ChildProcess::start(QUILLMERE_ELEVATED_CHILD,
                                                  {"--elevate-session", "xyz"}, environment);
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->wait(2s), 52);
}

// Answers a real Node never gives, on a connection to a service the test plays.
struct Played {
  base::testing::ThreadPool pool{1};
  testing::FakeService service;
  std::shared_ptr<NodeConnection> connection;
  Played() {
    auto pair = testing::socket_pair(pool.io);
    service = std::move(pair.service);
    connection = NodeConnection::open(pool.io.get_executor(), std::move(pair.client), {});
  }
  ~Played() {
    service.close();
    pool.run(connection->dispose_async());
  }
  template <class T>
  T answered(asio::awaitable<T> op, std::string_view response) {
    auto f = testing::start(pool.io, std::move(op));
    const std::string body = service.next();
    service.answer(testing::id_of(body), response);
    return f.get();
  }
};

TEST(ElevationHelper, NonceAndGrantAnswers) {
  struct Case {
    std::string answer, nonce, failure;
  };
  const std::vector<Case> cases = {
      {R"({"type":"ElevationNonce","data":"0123456789ABCDEF0123456789abcdef"})",
       "0123456789ABCDEF0123456789abcdef", "none"},
      {R"({"type":"ElevationNonce","data":7})", "", "unexpected_response: "},
      {R"({"type":"ElevationNonce","data":"0123456789abcdef0123456789abcdeZ"})", "",
       "unexpected_response: "},
      {R"({"type":"ElevationNonce"})", "", "unexpected_response: "},
      {R"({"type":"Ok"})", "", "unexpected_response: "},
      {R"({"type":"Error","data":{"code":"elevation_unavailable","detail":"No"}})", "",
       "elevation_unavailable: No"},
  };
  for (const Case& c : cases) {
    Played p;
    auto answer = p.answered(ElevationHelper::request_nonce_async(*p.connection), c.answer);
    ASSERT_TRUE(answer.has_value()) << c.answer;
    EXPECT_EQ(answer->nonce.value_or(""), c.nonce) << c.answer;
    EXPECT_EQ(detail(answer->failure), c.failure) << c.answer;
  }
  for (const auto& [answer, code] : std::vector<std::pair<std::string, std::int32_t>>{
           {R"({"type":"Ok"})", 0},
           {R"({"type":"Error","data":{"code":"elevation_refused","detail":"x"}})", 50},
           {R"({"type":"ElevationNonce","data":"x"})", 50}}) {
    Played p;
    auto granted = p.answered(ElevationHelper::grant_async(*p.connection, "n"), answer);
    ASSERT_TRUE(granted.has_value());
    EXPECT_EQ(*granted, code) << answer;
  }
  // AcquireAsync: the launcher's code as a failure.
  for (const auto& [code, failure] :
       std::vector<std::pair<std::int32_t, std::string>>{{0, "none"},
                                                         {50, "elevation_refused: "},
                                                         {53, "elevation_refused: "},
                                                         {51, "not_connected: "},
                                                         {52, "elevation_launch_failed: "},
                                                         {54, "elevation_launch_failed: "},
                                                         {7, "elevation_launch_failed: "}}) {
    Played p;
    ElevationLauncher launcher = [code](std::string) -> asio::awaitable<std::int32_t> {
      co_return code;
    };
    auto acquired =
        p.answered(ElevationHelper::acquire_async(*p.connection, "unused", false, launcher),
                   R"({"type":"ElevationNonce","data":"0123456789abcdef0123456789abcdef"})");
    ASSERT_TRUE(acquired.has_value());
    EXPECT_EQ(detail(*acquired), failure) << code;
  }
}

}  // namespace
}  // namespace quillmere::configurator_kit
