/*
 * Moves lines from a locked queue to a descriptor on a separate thread. send() only appends and
 * signals; run() takes one line at a time and writes it outside the lock, so a slow output never
 * holds up a sender. finish() sets the deadline that run() checks between lines and writeAll()
 * while it waits for room, then joins the thread.
 */
#include "mcp/line_writer.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace telvor::mcp {

using Clock = std::chrono::steady_clock;

namespace {
// A pipe that reports room takes this much without blocking, so a write never outlasts a
// deadline by more than one poll slice.
constexpr std::size_t kWriteSlice = PIPE_BUF;
constexpr int kPollSliceMs = 50;
}  // namespace

// The thread starts inside the initializer list and uses the mutex, queue and flags at once, so
// thread_ must stay the last member declared.
LineWriter::LineWriter(int fd, std::function<void()> onBroken)
    : fd_(fd), onBroken_(std::move(onBroken)), thread_([this] { run(); }) {}

LineWriter::~LineWriter() {
  finish(Clock::now() + std::chrono::seconds(1));
}

void LineWriter::send(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (finishing_ || broken_) return;
    queue_.push_back(std::move(line));
  }
  wakeup_.notify_one();
}

void LineWriter::finish(Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    // The first deadline stands: a later finish(), such as the destructor's, cannot extend it.
    if (!finishing_) {
      finishing_ = true;
      deadline_ = deadline;
    }
  }
  wakeup_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool LineWriter::writeAll(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    pollfd fd{fd_, POLLOUT, 0};
    const int ready = ::poll(&fd, 1, kPollSliceMs);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) {
      std::lock_guard lock(mutex_);
      if (finishing_ && Clock::now() >= deadline_) return false;
      continue;
    }
    // When room is reported along with an error, the write below is still tried and its result
    // decides.
    if ((fd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (fd.revents & POLLOUT) == 0) {
      return false;
    }
    // With a PIPE_BUF of 4096, a line of 10000 bytes goes out as 4096, 4096 and 1808. A shorter
    // write is fine, as `done` advances by what was taken.
    const std::size_t slice = std::min(kWriteSlice, line.size() - done);
    const ssize_t n = ::write(fd_, line.data() + done, slice);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void LineWriter::run() {
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(mutex_);
      wakeup_.wait(lock, [this] { return !queue_.empty() || finishing_; });
      // Woken with an empty queue means finishing_ is set, so everything handed over has been
      // taken.
      if (queue_.empty()) return;
      if (finishing_ && Clock::now() >= deadline_) return;
      line = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!writeAll(line)) {
      bool first = false;
      {
        std::lock_guard lock(mutex_);
        first = !broken_;
        broken_ = true;
        queue_.clear();
      }
      // Runs without the lock, so the callback may call send(). It must not call finish(), which
      // would join the thread it runs on.
      if (first && onBroken_) onBroken_();
      // Lines handed over later are dropped; the thread waits to be finished.
      std::unique_lock lock(mutex_);
      wakeup_.wait(lock, [this] { return finishing_; });
      return;
    }
  }
}

}  // namespace telvor::mcp
