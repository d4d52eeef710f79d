// The output queue between a session's handler and its connection, without any SSH: order of
// the two streams, the bound on what it holds however large one write is, and close.

#include "sshserver/output_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace telvor::sshserver {
namespace {

using namespace std::chrono_literals;
using Stream = OutputQueue::Stream;

// Takes everything queued, `step` bytes at a time, as "o:..." / "e:..." runs.
std::string drainAll(OutputQueue& q, std::size_t step) {
  std::string out;
  while (auto piece = q.front(step)) {
    out += (piece->stream == Stream::Stdout ? "o:" : "e:") + piece->bytes + "|";
    q.consume(piece->bytes.size());
  }
  return out;
}

TEST(OutputQueue, KeepsTheOrderOfBothStreams) {
  OutputQueue q(1024);
  ASSERT_TRUE(q.push(Stream::Stdout, "ab"));
  ASSERT_TRUE(q.push(Stream::Stdout, "cd"));
  ASSERT_TRUE(q.push(Stream::Stderr, "E"));
  ASSERT_TRUE(q.push(Stream::Stdout, "ef"));
  EXPECT_EQ(q.size(), 7u);
  EXPECT_EQ(drainAll(q, 3), "o:abc|o:d|e:E|o:ef|");
  EXPECT_TRUE(q.empty());
}

TEST(OutputQueue, AWriteLargerThanTheLimitGoesInPieceByPiece) {
  constexpr std::size_t kLimit = 4096;
  std::atomic<std::size_t> wakeups{0};
  OutputQueue q(kLimit, [&] { ++wakeups; });
  const std::string big(10 * kLimit + 17, 'x');
  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_TRUE(q.push(Stream::Stdout, big));
    written = true;
  });
  std::string received;
  std::size_t most = 0;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (received.size() < big.size() && std::chrono::steady_clock::now() < end) {
    most = std::max(most, q.size());
    if (auto piece = q.front(1000)) {
      received += piece->bytes;
      q.consume(piece->bytes.size());
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  writer.join();
  EXPECT_TRUE(written.load());
  EXPECT_EQ(received, big);
  EXPECT_LE(most, kLimit);  // never more than the limit, though one write was ten times that
  EXPECT_GE(wakeups.load(), 11u);
}

TEST(OutputQueue, ClosingReleasesAWaitingWriterAndFailsLaterWrites) {
  OutputQueue q(4);
  ASSERT_TRUE(q.push(Stream::Stdout, "full"));
  std::atomic<int> result{-1};
  std::thread writer([&] { result = q.push(Stream::Stdout, "more") ? 1 : 0; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(result.load(), -1);  // waiting for room
  q.close();
  writer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(q.push(Stream::Stderr, "x"));
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(q.front(10).has_value());
}

}  // namespace
}  // namespace telvor::sshserver
