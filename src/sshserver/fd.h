#pragma once
// A file descriptor with one owner: closed when the owner goes, moved but never copied.

#include <unistd.h>

#include <utility>

namespace telvor::sshserver {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A non-blocking event descriptor (eventfd) for waking a poll from another thread; empty when
// the process is out of descriptors.
Fd newEventFd();
// Wakes whoever polls `fd`; harmless on -1.
void signalEventFd(int fd);
// Takes the pending wake-ups of `fd`.
void drainEventFd(int fd);

}  // namespace telvor::sshserver
