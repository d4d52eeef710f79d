#pragma once
// The threads that serve every SSH connection of the process.
//
// A fixed set, at most one per core, started as connections need them (as term::Loop starts its
// loops): each owns one libssh event that holds the sessions of all its connections, a timer
// queue and a queue of tasks posted from other threads. A connection stays on the loop it was
// given. So the threads do not grow with the number of connections.
//
// Any libssh call that may read packets polls the whole event of its session, so callbacks of
// any connection of a loop may run inside any libssh call made on it. Tasks, timers and the
// after-poll hooks run only between polls, never inside a libssh call: connections do their work
// there and let their callbacks merely record what happened and post.
//
// Everything but `post` and `pick` is for the loop's own thread.

#include <libssh/libssh.h>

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

namespace telvor::sshserver {

class PollLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // A loop of the shared set, for a new connection: an idle one, else a new one while there are
  // fewer than the cores, else the least loaded. A loop that cannot be started (out of threads or
  // descriptors) leaves the connection on the least loaded one; with none yet, it is an error.
  static base::Result<PollLoop*> pick();
  // Loop threads started so far.
  static std::size_t started();

  // The event the loop polls; a session added to it is served by this thread.
  ssh_event event() const;

  // From any thread, without waiting: `fn` runs on the loop between two polls, in posting order.
  void post(std::function<void()> fn);

  // `fn` runs at `when` (in order of time, then of arming) unless cancelled first.
  std::uint64_t at(Clock::time_point when, std::function<void()> fn);
  void cancel(std::uint64_t timer);

  // `fn` runs after every poll until removed (a key exchange under way watches its session so).
  std::uint64_t afterPoll(std::function<void()> fn);
  void removeAfterPoll(std::uint64_t id);

  // Counts the connections on this loop, to spread new ones.
  void attached();
  void detached();

  ~PollLoop();
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

 private:
  PollLoop();
  static base::Result<PollLoop*> start();
  static base::LoopSet<PollLoop>& shared();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace telvor::sshserver
