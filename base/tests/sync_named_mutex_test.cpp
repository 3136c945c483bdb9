#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "quillmere/base/async/error.hpp"
#include "quillmere/base/failure.hpp"
#include "quillmere/base/sync/named_mutex.hpp"

namespace quillmere::base::sync {
namespace {

// Error enums and error records with a text() both count as failure values; plain types do not.
static_assert(ErrorValue<LockError> && ErrorValue<async::AsyncError> && !ErrorValue<int>);

TEST(NamedMutex, AThreadFailingWhileHoldingItPoisonsItAndTheFailureNamesTheLock) {
  NamedMutex<int> replica("Mesh replica lock", 0);
  std::thread failing([&] {
    try {
      auto guard = replica.lock();
      **guard = 1;
      throw std::runtime_error("half-way through a change");
    } catch (const std::exception&) {
      // a thread body catches everything
    }
  });
  failing.join();
  EXPECT_TRUE(replica.is_poisoned());
  auto again = replica.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(error_text(again.error()),
            "Mesh replica lock poisoned: a thread failed while holding it");
  // Failing leaves the mutex free: the next caller fails too instead of blocking.
  EXPECT_FALSE(replica.lock());
}

TEST(NamedMutex, OnlyUnwindingThroughTheGuardPoisons) {
  NamedMutex<> links("links lock");
  { auto ok = links.lock(); }
  // A guard taken and released inside a destructor that runs during unwinding saw the same
  // unwinding when it was taken: that is cleanup, not a failure while holding the lock.
  struct Cleanup {
    NamedMutex<>& m;
    ~Cleanup() { auto g = m.lock(); }
  };
  try {
    Cleanup c{links};
    throw std::runtime_error("elsewhere");
  } catch (const std::exception&) {
  }
  {
    auto early = links.lock();
    early->unlock();
  }
  EXPECT_FALSE(links.is_poisoned());
  EXPECT_EQ(links.name(), "links lock");
}

TEST(NamedMutex, GuardsItsValueAcrossThreads) {
  NamedMutex<long> counter("connection info lock", 0L);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) ++**counter.lock();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(**counter.lock(), 80000L);
}

}  // namespace
}  // namespace quillmere::base::sync
