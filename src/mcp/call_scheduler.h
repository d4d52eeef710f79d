#pragma once
// Runs tool calls on a small pool of worker threads: at most N at once, the others waiting in
// arrival order. A call is known by its request id while it waits or runs, so that a
// cancellation finds it: a waiting call is dropped, a running one has its context cancelled.
//
// Workers are started as calls need them, up to N, and all of them are joined by join().

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace telvor::mcp {

struct ScheduledCall {
  ScheduledCall(std::string key, const base::Context& parent);

  const std::string key;
  base::Context context = base::Context::background();  // cancelled with the call
  base::CancelFunc cancelContext;
  std::atomic<bool> cancelled{false};
  // Runs on a worker (not once the call was cancelled while waiting). What it returns runs once
  // the call is no longer known, so that its id is free again when the client reads the answer.
  std::function<std::function<void()>(ScheduledCall&)> run;
  // Runs instead of `run` for a call cancelled while waiting, or dropped at the end.
  std::function<void()> dropped;
};

class CallScheduler {
 public:
  explicit CallScheduler(std::size_t maxRunning);
  ~CallScheduler();  // stops and joins
  CallScheduler(const CallScheduler&) = delete;
  CallScheduler& operator=(const CallScheduler&) = delete;

  enum class Added { Queued, DuplicateID, Stopping };
  Added add(std::shared_ptr<ScheduledCall> call);

  // Cancels the waiting or running call with this key; an unknown key is ignored (the call may
  // have ended already).
  void cancel(const std::string& key);

  // Cancels every call and takes no new ones; waiting calls are dropped. Then waits until the
  // running calls have ended or `deadline` has passed; true when none runs any more.
  bool stop(std::chrono::steady_clock::time_point deadline);

  // Waits for every worker to end; only after stop().
  void join();

  std::size_t running() const;

 private:
  void work();

  const std::size_t maxRunning_;
  mutable std::mutex mutex_;
  std::condition_variable work_;   // a call waits, or the scheduler stops
  std::condition_variable ended_;  // a running call ended
  std::deque<std::shared_ptr<ScheduledCall>> waiting_;
  std::map<std::string, std::shared_ptr<ScheduledCall>> known_;  // waiting or running, by key
  std::size_t running_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace telvor::mcp
