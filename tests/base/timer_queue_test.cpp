/*
 * Exercises a queue of one-shot callbacks. at() arms one for a moment on the queue's clock and
 * returns the handle that cancel() takes, runDue() runs what is due, and waitMillis() turns the
 * next due time into a bounded wait.
 */
#include "base/timer_queue.h"

#include <gtest/gtest.h>

#include <string>

namespace telvor::base {
namespace {

using namespace std::chrono_literals;

TEST(TimerQueue, RunsWhatIsDueInOrderOfTimeThenOfArmingAndSkipsTheCancelled) {
  TimerQueue timers;
  std::string ran;
  const auto now = TimerQueue::Clock::now();
  // This one and 'c' share the same time, so only the order of arming separates them.
  timers.at(now - 1ms, [&] { ran += 'b'; });
  timers.at(now - 2ms, [&] { ran += 'a'; });
  timers.at(now - 1ms, [&] { ran += 'c'; });
  const auto cancelled = timers.at(now - 1ms, [&] { ran += 'x'; });
  timers.at(now + 1h, [&] { ran += 'z'; });
  timers.cancel(cancelled);
  timers.runDue();
  EXPECT_EQ(ran, "abc");
  EXPECT_FALSE(timers.empty());  // the one due in an hour
}

TEST(TimerQueue, ATimerMayArmAnotherThatIsDueAtOnce) {
  TimerQueue timers;
  std::string ran;
  timers.at(TimerQueue::Clock::now(), [&] {
    ran += '1';
    // Already due when armed, so the runDue() call in progress has to pick it up.
    timers.at(TimerQueue::Clock::now() - 1ms, [&] { ran += '2'; });
  });
  timers.runDue();
  EXPECT_EQ(ran, "12");
  EXPECT_TRUE(timers.empty());
}

TEST(TimerQueue, WaitIsCappedAndNeverNegative) {
  TimerQueue timers;
  EXPECT_EQ(timers.waitMillis(60000), 60000);  // nothing armed
  timers.at(TimerQueue::Clock::now() - 5s, [] {});
  EXPECT_EQ(timers.waitMillis(60000), 0);
  TimerQueue later;
  later.at(TimerQueue::Clock::now() + 2h, [] {});
  EXPECT_EQ(later.waitMillis(60000), 60000);
  TimerQueue soon;
  soon.at(TimerQueue::Clock::now() + 500ms, [] {});
  // Only a range can be checked, since time passes after at().
  EXPECT_GT(soon.waitMillis(60000), 0);
  EXPECT_LE(soon.waitMillis(60000), 500);
}

}  // namespace
}  // namespace telvor::base
