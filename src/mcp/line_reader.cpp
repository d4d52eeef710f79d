/*
 * Collects bytes from a descriptor in a buffer and cuts them into lines. next() checks for a
 * wake-up, then for a line break in the buffer, and calls fill() only when it finds neither, so
 * several lines that arrive together are handed out without further reads. Since fill() runs only
 * while the buffer is within the limit, the buffer never exceeds that limit by more than one
 * chunk.
 */
#include "mcp/line_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace telvor::mcp {

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
}

LineReader::LineReader(int fd, std::size_t maxLine)
    : fd_(fd), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), maxLine_(maxLine) {}

LineReader::~LineReader() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void LineReader::wake() {
  const uint64_t one = 1;
  // The counter cannot overflow in practice; a failed write leaves it already non-zero.
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

bool LineReader::fill() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if ((fds[1].revents & POLLIN) != 0) return true;  // next() sees the wake-up
    if (fds[0].revents == 0) continue;
    char chunk[kReadChunk];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero bytes mean the end of the input; a read error that is not worth a retry counts as the
    // end too.
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

LineReader::Status LineReader::next(std::string& line) {
  for (;;) {
    uint64_t count = 0;
    // Reading the eventfd resets its counter, so several wake() calls before this point give a
    // single Woken. It is checked before the buffer, so lines already read cannot delay it.
    if (::read(wakeFd_, &count, sizeof count) == sizeof count) return Status::Woken;

    const std::size_t end = buffer_.find('\n', scanned_);
    if (end != std::string::npos) {
      if (skipping_) {
        skipping_ = false;
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        continue;
      }
      // The line break is not counted: with a limit of 10, a line of 10 bytes passes and one of 11
      // does not.
      if (end > maxLine_) {
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        return Status::TooLong;
      }
      line.assign(buffer_, 0, end);
      buffer_.erase(0, end + 1);
      scanned_ = 0;
      return Status::Line;
    }
    // The next search resumes here, so a long line that arrives in pieces is not searched from its
    // start each time.
    scanned_ = buffer_.size();
    if (skipping_) {
      buffer_.clear();
      scanned_ = 0;
    } else if (buffer_.size() > maxLine_) {
      // Reported as soon as it is known; the rest of the line is dropped as it arrives.
      skipping_ = true;
      buffer_.clear();
      scanned_ = 0;
      return Status::TooLong;
    }
    if (ended_) {
      // A line being skipped was already reported as too long, so its unfinished rest is not
      // handed out.
      if (buffer_.empty() || skipping_) return Status::End;
      line = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      return Status::Line;
    }
    if (!fill()) ended_ = true;
  }
}

}  // namespace telvor::mcp
