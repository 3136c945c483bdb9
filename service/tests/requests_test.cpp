#include "quillmere/service/requests.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "quillmere/base/log.hpp"
#include "quillmere/base/sync/poisoned_lock.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/node/runtime.hpp"
#include "quillmere/service/network.hpp"
#include "quillmere/service/removal.hpp"
#include "quillmere/service/status.hpp"
#include "requests_kinds.hpp"
#include "service_fixture.hpp"

namespace quillmere::service {
namespace {

namespace fs = std::filesystem;
namespace r = ipc::request;
using mesh::testing::local;
using testing::describe;

using testing::all_kinds;
using testing::Case;
using testing::connection_kind;

void make_running(testing::Services& services, const std::shared_ptr<ServiceState>& state,
                  bool running) {
  if (services.running(state) == running) return;
  auto change = [](std::shared_ptr<ServiceState> s, bool run) -> asio::awaitable<bool> {
    if (run) {
      auto starting = start_node(s);
      auto started = co_await std::move(starting);
      co_return started.has_value();
    }
    auto locking = s->node_slot.lock();
    auto slot = co_await std::move(locking);
    auto stopping = stop_node(*slot);
    co_await std::move(stopping);
    co_return true;
  };
  ASSERT_TRUE(services.mesh.run(change(state, running)));
}

TEST(RequestHandler, EveryKindAnswersOnceWithTheNodeStoppedAndRunning) {
  base::log::TestSink sink;
  const auto cases = all_kinds();
  std::set<std::size_t> kinds;
  for (const Case& c : cases) kinds.insert(c.request.index());
  ASSERT_EQ(kinds.size(), std::variant_size_v<ipc::IpcRequest>);  // every kind once
  for (const bool running : {false, true}) {
    testing::Services services;
    auto& desk = services.start("desk", 4001);
    for (const Case& c : cases) {
      make_running(services, desk.state, running);
      const char* expected = running && c.running ? c.running : c.stopped;
      EXPECT_EQ(describe(services.ask(desk.state, c.request)), expected)
          << c.name << (running ? " (running)" : " (stopped)");
      // A success is answered with the kind the request table gives the request.
      const std::string_view answer = expected;
      if (!answer.starts_with("Error")) {
        EXPECT_EQ(answer.substr(0, answer.find(' ')), ipc::answer_type(ipc::kind_of(c.request)))
            << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace quillmere::service
