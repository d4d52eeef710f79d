#include "sshserver/rate_limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace telvor::sshserver {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when told.
struct ManualClock {
  RateLimiter::Clock::time_point now{};
  RateLimiter::Now fn() {
    return [this] { return now; };
  }
};

TEST(RateLimiter, BurstThenOneTokenEveryThreeSecondsWithTheDefaults) {
  ManualClock clock;
  RateLimiter limiter(20, 40, 4096, clock.fn());
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(limiter.allow("10.0.0.1")) << i;
  EXPECT_FALSE(limiter.allow("10.0.0.1"));
  // Another address has a bucket of its own.
  EXPECT_TRUE(limiter.allow("10.0.0.2"));

  clock.now += 2900ms;
  EXPECT_FALSE(limiter.allow("10.0.0.1"));
  clock.now += 100ms;  // 3 s since the bucket ran dry: one token
  EXPECT_TRUE(limiter.allow("10.0.0.1"));
  EXPECT_FALSE(limiter.allow("10.0.0.1"));

  // A long pause refills up to the burst and no further.
  clock.now += 1h;
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(limiter.allow("10.0.0.1")) << i;
  EXPECT_FALSE(limiter.allow("10.0.0.1"));
}

TEST(RateLimiter, FractionalRefill) {
  ManualClock clock;
  RateLimiter limiter(1, 1, 10, clock.fn());  // one token a minute
  EXPECT_TRUE(limiter.allow("a"));
  clock.now += 59s;
  EXPECT_FALSE(limiter.allow("a"));
  clock.now += 1s;
  EXPECT_TRUE(limiter.allow("a"));
}

TEST(RateLimiter, ForgetsTheLeastRecentlyUsedAddressAtTheCap) {
  ManualClock clock;
  RateLimiter limiter(20, 2, 3, clock.fn());
  for (const char* a : {"a", "b", "c"}) {
    ASSERT_TRUE(limiter.allow(a));
    ASSERT_TRUE(limiter.allow(a));
    ASSERT_FALSE(limiter.allow(a));  // all three buckets are empty
  }
  EXPECT_FALSE(limiter.allow("a"));  // "a" is now the most recently used; "b" the least
  EXPECT_TRUE(limiter.allow("d"));   // a fourth address pushes out "b"
  EXPECT_EQ(limiter.size(), 3u);
  EXPECT_FALSE(limiter.remembers("b"));
  EXPECT_TRUE(limiter.remembers("a"));
  EXPECT_TRUE(limiter.remembers("c"));
  // "b" returns with a full bucket; that pushes out "c", whose bucket was empty.
  EXPECT_TRUE(limiter.allow("b"));
  EXPECT_TRUE(limiter.allow("b"));
  EXPECT_FALSE(limiter.remembers("c"));
  EXPECT_TRUE(limiter.allow("c"));
}

TEST(RateLimiter, The4097thAddressEvictsTheFirst) {
  ManualClock clock;
  RateLimiter limiter(20, 40, 4096, clock.fn());
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(limiter.allow("ip" + std::to_string(i)));
  EXPECT_EQ(limiter.size(), 4096u);
  EXPECT_TRUE(limiter.remembers("ip0"));
  EXPECT_TRUE(limiter.allow("ip4096"));
  EXPECT_EQ(limiter.size(), 4096u);
  EXPECT_FALSE(limiter.remembers("ip0"));
  EXPECT_TRUE(limiter.remembers("ip1"));
}

}  // namespace
}  // namespace telvor::sshserver
