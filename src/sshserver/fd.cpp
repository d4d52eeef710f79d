/*
 * Wakes a poll through an eventfd, whose kernel counter merges repeated signals.
 */
#include "sshserver/fd.h"

#include <sys/eventfd.h>

#include <cstdint>

namespace telvor::sshserver {

Fd newEventFd() {
  return Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
}

void signalEventFd(int fd) {
  if (fd < 0) return;
  const std::uint64_t one = 1;
  // A full counter rejects this but stays readable.
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

void drainEventFd(int fd) {
  if (fd < 0) return;
  std::uint64_t value;
  // One read zeroes the counter, however many signals came.
  [[maybe_unused]] auto n = ::read(fd, &value, sizeof value);
}

}  // namespace telvor::sshserver
