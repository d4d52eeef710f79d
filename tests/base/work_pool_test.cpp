// The shared pool of background work: a fixed number of threads however much is submitted,
// everything submitted runs, and a throwing task does not take a worker with it.

#include "base/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "support/threads.h"

namespace telvor::base {
namespace {

using namespace std::chrono_literals;

TEST(WorkPool, RunsEverythingOnAFixedNumberOfThreads) {
  const std::size_t before = telvor::testing::threadCount();
  std::atomic<int> ran{0};
  std::mutex m;
  std::set<std::thread::id> ids;
  {
    WorkPool pool(3);
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(pool.submit([&] {
        {
          std::lock_guard lock(m);
          ids.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(100us);
        ++ran;
      }));
    }
    EXPECT_LE(pool.started(), 3u);
    EXPECT_LE(telvor::testing::threadCount(), before + 3);
  }  // what is queued runs, then the threads are joined
  EXPECT_EQ(ran.load(), 200);
  EXPECT_LE(ids.size(), 3u);
  EXPECT_EQ(telvor::testing::threadCount(), before);
}

TEST(WorkPool, ATaskThatThrowsLeavesItsWorker) {
  WorkPool pool(1);
  std::atomic<bool> after{false};
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.submit([&] { after = true; }));
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!after && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(after.load());
  EXPECT_EQ(pool.started(), 1u);
}

TEST(WorkPool, TheSharedPoolIsSizedFromTheCores) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(WorkPool::shared().size(), defaultPoolSize());
  EXPECT_EQ(defaultPoolSize(), std::clamp<std::size_t>(2 * cores, 4, 64));
}

}  // namespace
}  // namespace telvor::base
