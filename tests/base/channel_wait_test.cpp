// Waiting on a channel without holding a thread (whenReadable) and with a deadline
// (recvAllUntil): what an event loop needs of the one queue type.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/channel.h"

namespace telvor::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ChannelWait, WhenReadableFiresOnceOnTheSenderAtOnceWhenReadyAndOnClose) {
  Channel<int> ch(4);
  int calls = 0;
  std::thread::id where;
  ch.whenReadable([&] {
    ++calls;
    where = std::this_thread::get_id();
  });
  EXPECT_EQ(calls, 0);  // empty: nothing yet
  std::thread sender([&] { ch.send(Context::background(), 1); });
  const auto senderId = sender.get_id();
  sender.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(where, senderId);
  ASSERT_TRUE(ch.send(Context::background(), 2));
  EXPECT_EQ(calls, 1);  // once only

  // Readable already: at once, here.
  ch.whenReadable([&] {
    ++calls;
    where = std::this_thread::get_id();
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(where, std::this_thread::get_id());

  // Drained, then closed: the close tells.
  std::vector<int> batch;
  EXPECT_EQ(ch.tryRecvAll(batch), 2u);
  ch.whenReadable([&] { ++calls; });
  ch.close();
  EXPECT_EQ(calls, 3);
}

TEST(ChannelWait, WhenReadableIsToldByBatchSendsAndTryRecvCanTakeThere) {
  Channel<int> ch(8);
  std::vector<int> taken;
  ch.whenReadable([&] {
    // The callback runs after the sender let go of the channel: it may take at once.
    while (auto v = ch.tryRecv()) taken.push_back(*v);
  });
  std::vector<int> items{1, 2, 3};
  EXPECT_EQ(ch.trySendSome(items), 3u);
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3}));
}

TEST(ChannelWait, RecvAllUntilReturnsAtTheDeadlineOrWithItems) {
  Channel<int> ch(4);
  std::vector<int> batch{7};
  const auto t0 = Clock::now();
  EXPECT_FALSE(ch.recvAllUntil(batch, t0 + 30ms));
  EXPECT_GE(Clock::now() - t0, 30ms);
  EXPECT_TRUE(batch.empty());

  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    ch.send(Context::background(), 1);
    ch.send(Context::background(), 2);
  });
  EXPECT_TRUE(ch.recvAllUntil(batch, std::nullopt));  // no limit: waits for the first item
  sender.join();
  while (batch.size() < 2) {
    std::vector<int> more;
    ASSERT_TRUE(ch.recvAllUntil(more, Clock::now() + 1s));
    batch.insert(batch.end(), more.begin(), more.end());
  }
  EXPECT_EQ(batch, (std::vector<int>{1, 2}));

  ch.close();
  EXPECT_FALSE(ch.recvAllUntil(batch, std::nullopt));  // closed and empty: at once
}

}  // namespace
}  // namespace telvor::base
