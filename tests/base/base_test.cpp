#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/text.h"

namespace telvor::base {
namespace {

using namespace std::chrono_literals;

class CodeError : public ErrorBase {
 public:
  explicit CodeError(int code) : code(code) {}
  std::string message() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Error, WrappingKeepsEveryKindReachable) {
  Error inner = Error::make<CodeError>(7);
  Error outer = wrap(wrap(inner, "reading answer"), "ask failed");
  EXPECT_EQ(outer.message(), "ask failed: reading answer: code 7");
  ASSERT_NE(outer.as<CodeError>(), nullptr);
  EXPECT_EQ(outer.as<CodeError>()->code, 7);
  EXPECT_EQ(newError("plain").as<CodeError>(), nullptr);
}

TEST(Context, CancellationFlowsDownNotUp) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.cancelled());
  EXPECT_FALSE(parent.cancelled());

  auto [other, cancelOther] = withCancel(parent);
  std::atomic<int> calls{0};
  auto registration = other.onCancel([&] { ++calls; });
  cancelParent();
  EXPECT_TRUE(other.cancelled());
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(other.err());
  EXPECT_TRUE(other.err()->is<CanceledError>());
}

TEST(Context, DerivedDeadlineNeverExtendsTheParent) {
  auto [parent, cancel] = withTimeout(Context::background(), 50ms);
  auto [child, cancelChild] = withTimeout(parent, 10s);
  EXPECT_EQ(child.deadline(), parent.deadline());
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(child.cancelled());
  EXPECT_TRUE(child.err()->is<DeadlineExceededError>());
}

TEST(Channel, BoundedSendWaitsAndGivesUpOnCancel) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.send(Context::background(), 1));
  int two = 2, three = 3;
  EXPECT_TRUE(ch.trySend(two));
  EXPECT_FALSE(ch.trySend(three));

  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_FALSE(ch.send(ctx, 4));  // blocked on a full channel until cancelled
  canceller.join();
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
}

TEST(Channel, CloseLetsReadersDrainThenEnds) {
  Channel<int> ch(4);
  std::atomic<int> roomCalls{0};
  ch.setOnRoom([&] { ++roomCalls; });
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ch.send(Context::background(), i));
  std::optional<int> last;
  std::thread reader([&] {
    while (auto v = ch.recv()) last = v;
  });
  ch.close();
  reader.join();
  EXPECT_EQ(last, 3);
  EXPECT_EQ(roomCalls.load(), 1);  // only the receive that freed a full channel
  EXPECT_FALSE(ch.send(Context::background(), 9));
}

TEST(Channel, BatchesFillToCapacityAndRoomIsSignalledAtHalf) {
  Channel<int> ch(4);
  int roomCalls = 0;
  ch.setOnRoom([&] { ++roomCalls; });
  std::vector<int> batch{0, 1, 2, 3, 4, 5};
  EXPECT_EQ(ch.trySendSome(batch), 4u);

  std::vector<std::pair<int, int>> seen;  // value received, room calls so far
  for (int i = 0; i < 4; ++i) {
    auto v = ch.recv();
    seen.emplace_back(v.value_or(-1), roomCalls);
  }
  // One call, by the receive that left two of four items: not by the first free slot.
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 1}, {3, 1}}));

  EXPECT_EQ(ch.trySendSome(std::span(batch).subspan(4)), 2u);
  ch.close();
  std::vector<int> late{9};
  EXPECT_EQ(ch.trySendSome(late), 0u);
  EXPECT_EQ(ch.recv(), 4);
  EXPECT_EQ(ch.recv(), 5);
  EXPECT_EQ(ch.recv(), std::nullopt);
  EXPECT_EQ(roomCalls, 1);  // never full again
}

TEST(Channel, RecvAllTakesEverythingInOrderAcrossTheRingsEnd) {
  Channel<std::string> ch(3);
  int roomCalls = 0;
  ch.setOnRoom([&] { ++roomCalls; });
  std::vector<std::string> batch;
  EXPECT_EQ(ch.tryRecvAll(batch), 0u);

  // Two rounds through a ring of three, the second starting in its middle.
  std::vector<std::string> got;
  int next = 0;
  for (int take : {1, 3, 2}) {
    for (int i = 0; i < take; ++i) {
      ASSERT_TRUE(ch.send(Context::background(), std::to_string(next++)));
    }
    EXPECT_EQ(ch.tryRecvAll(batch), static_cast<std::size_t>(take));
    EXPECT_EQ(batch.size(), static_cast<std::size_t>(take));
    got.insert(got.end(), batch.begin(), batch.end());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  EXPECT_EQ(roomCalls, 1);  // the one time it was full
  EXPECT_EQ(ch.size(), 0u);

  // recvAll waits for the first item and reports the end once closed and drained.
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(ch.send(Context::background(), "late"));
    ch.close();
  });
  EXPECT_TRUE(ch.recvAll(batch));
  sender.join();
  EXPECT_EQ(batch, (std::vector<std::string>{"late"}));
  EXPECT_FALSE(ch.recvAll(batch));
  EXPECT_TRUE(batch.empty());
}

// What a batch reader has finished with goes back to the batch sender, in exchange for what it
// hands over, so that it is released on the sender's side.
TEST(Channel, SpentItemsGoBackToTheBatchSender) {
  Channel<std::string> ch(4);
  std::vector<std::string> out{"a", "b", "c"};
  ASSERT_EQ(ch.trySendSome(out), 3u);
  std::vector<std::string> batch;
  ASSERT_EQ(ch.tryRecvAll(batch), 3u);
  EXPECT_EQ(ch.tryRecvAll(batch), 0u);  // gives back a, b and c
  EXPECT_TRUE(batch.empty());

  std::vector<std::string> next{"d", "e"};
  ASSERT_EQ(ch.trySendSome(next), 2u);
  std::vector<std::string> more{"f", "g", "h"};
  ASSERT_EQ(ch.trySendSome(more), 2u);  // the ring holds four
  std::multiset<std::string> returned(next.begin(), next.end());
  returned.insert(more.begin(), more.begin() + 2);
  // Three spent items came back, one place was left moved-from; "h" was not taken.
  EXPECT_EQ(returned, (std::multiset<std::string>{"", "a", "b", "c"}));
  EXPECT_EQ(more[2], "h");
  ASSERT_EQ(ch.tryRecvAll(batch), 4u);
  EXPECT_EQ(batch, (std::vector<std::string>{"d", "e", "f", "g"}));
}

// Many items through a small channel between two threads: none lost, none duplicated, order kept,
// whether the reader takes them one by one or in batches.
TEST(Channel, ItemsPassInOrderBetweenThreads) {
  constexpr int kItems = 20000;
  for (bool batches : {false, true}) {
    Channel<int> ch(8);
    std::thread sender([&] {
      std::vector<int> pending;
      auto flush = [&] {
        std::size_t sent = 0;
        while (sent < pending.size()) {
          sent += ch.trySendSome(std::span(pending).subspan(sent));
          if (sent < pending.size()) std::this_thread::yield();
        }
        pending.clear();
      };
      for (int i = 0; i < kItems; ++i) {
        if (i % 3 == 0) {  // one waiting send between batches of two
          flush();
          ASSERT_TRUE(ch.send(Context::background(), i));
        } else {
          pending.push_back(i);
        }
      }
      flush();
      ch.close();
    });
    std::vector<int> got;
    if (batches) {
      std::vector<int> batch;
      while (ch.recvAll(batch)) got.insert(got.end(), batch.begin(), batch.end());
    } else {
      while (auto v = ch.recv()) got.push_back(*v);
    }
    sender.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems)) << "batches " << batches;
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i) << "batches " << batches;
  }
}

// A cancel that lands just as an item wakes the receiver (or as room wakes a sender): the waiter
// returns while the cancel's wake-up is still running, and neither may wait for the other.
TEST(Channel, CancelRacingAWakeUpNeverDeadlocks) {
  constexpr int kRounds = 3000;
  std::atomic<int> finished{0};
  std::thread rounds([&] {
    for (int round = 0; round < kRounds; ++round) {
      Channel<int> ch(1);
      auto [ctx, cancel] = withCancel(Context::background());
      const bool sending = round % 2 == 1;
      if (sending) {
        ASSERT_TRUE(ch.send(Context::background(), 0));  // full: the sender waits for room
      }
      std::atomic<bool> waiting{false};
      std::thread waiter([&, ctx = ctx] {
        waiting = true;
        if (sending) {
          (void)ch.send(ctx, 1);
        } else {
          (void)ch.recvUntil(ctx);
        }
      });
      while (!waiting) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(round % 50));
      std::thread canceller([cancel = cancel] { cancel(); });
      if (sending) {
        (void)ch.tryRecv();
      } else {
        int item = 1;
        (void)ch.trySend(item);
      }
      canceller.join();
      waiter.join();
      ++finished;
    }
  });
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (finished < kRounds && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  if (finished < kRounds) {
    // The threads are stuck for good: report and leave, since they can never be joined.
    std::fprintf(stderr, "deadlocked in round %d of %d\n", finished.load(), kRounds);
    std::fflush(stderr);
    std::_Exit(1);
  }
  rounds.join();
}

TEST(Channel, RecvUntilEndsOnCancelWhileEmpty) {
  Channel<int> ch(1);
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_EQ(ch.recvUntil(ctx), std::nullopt);
  canceller.join();
}

TEST(Text, QuoteEscapesLikeAGoodDebugPrinter) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"yes", "\"yes\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {"\x1b[0m", "\"\\x1b[0m\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Text, InvalidUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(toValidUtf8("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(toValidUtf8("a\xff" "b\xc3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));  // a lone surrogate
}

}  // namespace
}  // namespace telvor::base
