#pragma once
// The process's one pool of threads for background work: a UI program's commands, and calls made
// for their effect only (stopping or renaming a chat session on the server).
//
// Its size is fixed from the number of cores, so the threads of the process do not grow with the
// number of programs or sessions it runs; the threads start on first use, so a one-shot command
// that never submits work has none. Work that is submitted while every thread is busy waits its
// turn. A task must end by itself: bounded by its own time-outs, or by a stop token its owner
// signals (a program that ends stops its pending commands). No thread is detached: a pool made
// here joins its threads when destroyed; the shared one lives as long as the process, so that
// leaving never waits for a courtesy call to an unreachable server.

#include <chrono>
#include <cstddef>
#include <functional>

namespace telvor::base {

class WorkPool {
 public:
  // The process's pool.
  static WorkPool& shared();

  explicit WorkPool(std::size_t threads);
  ~WorkPool();  // runs what is queued, then joins the threads
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `task`. False when no thread could be had at all (the task is not run); an exception
  // of the task is swallowed, so a task reports its failures through what it returns.
  bool submit(std::function<void()> task);

  // Waits, at most `limit`, until nothing is queued or running; true when that came first. For a
  // process about to leave: what still runs then is cut off by its end.
  bool waitIdle(std::chrono::milliseconds limit);

  std::size_t size() const;
  // Threads started so far (at most size()).
  std::size_t started() const;

 private:
  struct Impl;
  Impl* impl_;
};

// The fixed size of the shared pool: two threads per core (the tasks mostly wait on the
// network), at least 4 and at most 64.
std::size_t defaultPoolSize();

}  // namespace telvor::base
