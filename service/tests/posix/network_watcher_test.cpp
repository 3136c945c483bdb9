// The change watcher over real rtnetlink, in a private network namespace of its own.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "quillmere/base/testing/child_process.hpp"
#include "quillmere/service/network.hpp"

namespace quillmere::service::network {
namespace {

using namespace std::chrono_literals;

// Threads of this process with the watcher's name (the kernel keeps its first 15 bytes).
int watcher_threads() {
  int count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == std::string(watcher_thread_name.substr(0, 15))) ++count;
  }
  return count;
}

bool run(const std::string& command) {
  return std::system((command + " 2>/dev/null").c_str()) == 0;
}

template <class F>
bool within(std::chrono::milliseconds limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(NetworkWatcher, AnAddressChangeRaisesTheVersionAndTheLastHolderStopsTheThread) {
  if (!base::testing::running_as_root()) GTEST_SKIP() << "a private network namespace needs root";
  std::string skipped;
  // The namespace belongs to this thread alone; the watcher thread and the commands it starts
  // inherit it, and the rest of the test program stays where it was.
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = std::string("no private network namespace: ") + std::strerror(errno);
      return;
    }
    ASSERT_TRUE(run("ip link set lo up"));
    // A dummy link where the kernel has the module, else one end of a pair.
    if (!run("ip link add qm0 type dummy")) {
      ASSERT_TRUE(run("ip link add qm0 type veth peer name qm1"));
      ASSERT_TRUE(run("ip link set qm1 up"));
    }
    ASSERT_TRUE(run("ip link set qm0 up"));
    const int before = watcher_threads();
    auto subscription = watch_network_changes();
    ASSERT_NE(subscription, nullptr);
    EXPECT_EQ(watcher_threads(), before + 1);
    EXPECT_EQ(subscription->version(), 0u);

    ASSERT_TRUE(run("ip addr add 10.77.0.1/24 dev qm0 && ip addr add 169.254.3.4/16 dev qm0"));
    EXPECT_TRUE(within(1s, [&] { return subscription->version() > 0; }));
    subscription->mark_seen();
    EXPECT_EQ(subscription->seen(), subscription->version());

    // The real lister: the link's usable address only, and IPv6 among the interface addresses.
    EXPECT_TRUE(within(1s, [] {
      auto adapters = adapter_addresses();
      return adapters && adapters->size() == 1 && (*adapters)[0].name == "qm0" &&
             (*adapters)[0].addresses == std::vector{base::SocketAddr::v4({10, 77, 0, 1}, 0)};
    }));
    const auto all = interface_addresses();
    EXPECT_NE(std::ranges::find(all, *base::SocketAddr::parse("[::1]:0")), all.end());
    EXPECT_NE(std::ranges::find(all, base::SocketAddr::v4({169, 254, 3, 4}, 0)), all.end());

    // Nobody holds the subscription: the thread stops at its next wake-up.
    subscription.reset();
    ASSERT_TRUE(run("ip addr add 10.77.0.2/24 dev qm0"));
    EXPECT_TRUE(within(2s, [&] { return watcher_threads() == before; }));
  });
  worker.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace quillmere::service::network
