#pragma once
// The event loops that run every UI program of the process.
//
// A fixed set of loop threads, at most one per core, started as programs need them: each owns
// the input readiness of its programs' terminals (epoll), their timers, and their rendering, and
// runs each program's Init/Update/View, one program at a time. A program stays on the loop it was
// given. So the process's threads do not grow with the number of programs (one per SSH session).
//
// Everything but `markReady` and `pick` is for the loop's own thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"

namespace telvor::base {
template <typename L>
class LoopSet;
}  // namespace telvor::base

namespace telvor::term {

class Loop {
 public:
  using Clock = std::chrono::steady_clock;

  // Something a loop serves: told on the loop's thread when it was marked ready.
  class Client {
   public:
    virtual ~Client() = default;
    virtual void onReady() = 0;
  };

  // A loop of the shared set, for a new program: an idle one, else a new one while there are
  // fewer than the cores, else the least loaded. A loop that cannot be started (out of threads or
  // descriptors) leaves the program on the least loaded one; with none yet, it is an error.
  static base::Result<Loop*> pick();
  // Loop threads started so far.
  static std::size_t started();

  // From any thread, without waiting: `client` gets onReady on the loop soon (once, however often
  // it is marked before that). The loop holds it until then.
  void markReady(std::shared_ptr<Client> client);

  // `fn` runs when `fd` is ready for `events` (EPOLLIN, EPOLLOUT); one watch per descriptor.
  bool watch(int fd, std::uint32_t events, std::function<void(std::uint32_t)> fn);
  void unwatch(int fd);

  // `fn` runs at `when` (in order of time, then of arming) unless cancelled first.
  std::uint64_t at(Clock::time_point when, std::function<void()> fn);
  void cancel(std::uint64_t timer);

  // Counts the programs on this loop, to spread new ones.
  void attached();
  void detached();

  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

 private:
  Loop();
  static base::Result<Loop*> start();
  static base::LoopSet<Loop>& shared();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace telvor::term
