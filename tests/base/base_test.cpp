#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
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
  std::deque<int> batch{0, 1, 2, 3, 4, 5};
  EXPECT_EQ(ch.trySendSome(batch), 4u);
  EXPECT_EQ(batch, (std::deque<int>{4, 5}));

  std::vector<std::pair<int, int>> seen;  // value received, room calls so far
  for (int i = 0; i < 4; ++i) {
    auto v = ch.recv();
    seen.emplace_back(v.value_or(-1), roomCalls);
  }
  // One call, by the receive that left two of four items: not by the first free slot.
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 1}, {3, 1}}));

  EXPECT_EQ(ch.trySendSome(batch), 2u);
  EXPECT_TRUE(batch.empty());
  ch.close();
  std::deque<int> late{9};
  EXPECT_EQ(ch.trySendSome(late), 0u);
  EXPECT_EQ(ch.recv(), 4);
  EXPECT_EQ(ch.recv(), 5);
  EXPECT_EQ(ch.recv(), std::nullopt);
  EXPECT_EQ(roomCalls, 1);  // never full again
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
