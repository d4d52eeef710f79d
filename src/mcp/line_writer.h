#pragma once
// The one writer of the protocol output: whole lines, in the order they were handed over, from a
// thread of its own, so that nobody who hands over a line waits for the reader of the output.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace telvor::mcp {

class LineWriter {
 public:
  // `onBroken` runs once, on the writer's thread, when the output can no longer be written.
  LineWriter(int fd, std::function<void()> onBroken);
  ~LineWriter();  // finish(now + 1 s) unless finish() was called
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues one whole line (ending in "\n"). Never waits for the output.
  void send(std::string line);

  // Writes what is queued, giving up at `deadline` (a reader that stopped reading cannot hold
  // the process), and ends the writer's thread.
  void finish(std::chrono::steady_clock::time_point deadline);

 private:
  void run();
  bool writeAll(const std::string& line);

  int fd_;
  std::function<void()> onBroken_;
  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::deque<std::string> queue_;
  bool finishing_ = false;
  bool broken_ = false;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::thread thread_;
};

}  // namespace telvor::mcp
