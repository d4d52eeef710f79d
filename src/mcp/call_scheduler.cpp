/*
 * Queues calls and runs them on worker threads started on demand. A call enters the key map and
 * the queue together, is taken by a worker, and leaves the map after `run` but before the function
 * that `run` returned. One mutex guards the queue, map and counters; `run`, that function and
 * `dropped` are called with it released, so a slow one does not hold up other threads.
 */
#include "mcp/call_scheduler.h"

#include <algorithm>

namespace telvor::mcp {

ScheduledCall::ScheduledCall(std::string key, const base::Context& parent) : key(std::move(key)) {
  auto [ctx, cancel] = base::withCancel(parent);
  context = std::move(ctx);
  cancelContext = std::move(cancel);
}

CallScheduler::CallScheduler(std::size_t maxRunning)
    : maxRunning_(std::max<std::size_t>(1, maxRunning)) {}

CallScheduler::~CallScheduler() {
  // A deadline of now skips the wait in stop(); join() then waits however long the running calls
  // take.
  stop(std::chrono::steady_clock::now());
  join();
}

CallScheduler::Added CallScheduler::add(std::shared_ptr<ScheduledCall> call) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return Added::Stopping;
    if (!known_.emplace(call->key, call).second) return Added::DuplicateID;
    waiting_.push_back(std::move(call));
    // A worker that was notified but has not woken still counts as idle, so the counts are
    // compared: one idle worker and two waiting calls start another.
    if (waiting_.size() > idle_ && workers_.size() < maxRunning_) {
      workers_.emplace_back([this] { work(); });
    }
  }
  work_.notify_one();
  return Added::Queued;
}

void CallScheduler::cancel(const std::string& key) {
  std::shared_ptr<ScheduledCall> dropped;
  {
    std::lock_guard lock(mutex_);
    auto it = known_.find(key);
    if (it == known_.end()) return;
    auto call = it->second;
    call->cancelled = true;
    auto waiting = std::find(waiting_.begin(), waiting_.end(), call);
    if (waiting != waiting_.end()) {
      waiting_.erase(waiting);
      known_.erase(it);
      dropped = std::move(call);
    } else {
      // A running call stays known until work() erases it, so its key cannot be reused before
      // `run` returns.
      call->cancelContext();
    }
  }
  if (dropped && dropped->dropped) dropped->dropped();
}

bool CallScheduler::stop(std::chrono::steady_clock::time_point deadline) {
  std::deque<std::shared_ptr<ScheduledCall>> dropped;
  std::unique_lock lock(mutex_);
  stopping_ = true;
  // With the waiting calls taken out here and their keys erased, `known_` holds just running calls
  // for the loop that cancels contexts.
  dropped.swap(waiting_);
  for (auto& call : dropped) known_.erase(call->key);
  for (auto& [key, call] : known_) {
    call->cancelled = true;
    call->cancelContext();
  }
  lock.unlock();
  work_.notify_all();
  for (auto& call : dropped) {
    call->cancelled = true;
    if (call->dropped) call->dropped();
  }
  lock.lock();
  return ended_.wait_until(lock, deadline, [this] { return running_ == 0; });
}

void CallScheduler::join() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Joined without the mutex, which workers need in order to finish. The swap leaves nothing for
    // a second join(), such as the destructor's.
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
}

std::size_t CallScheduler::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void CallScheduler::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    work_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    --idle_;
    if (waiting_.empty()) return;  // stopping
    auto call = std::move(waiting_.front());
    waiting_.pop_front();
    ++running_;
    lock.unlock();
    auto finish = call->run(*call);
    lock.lock();
    known_.erase(call->key);
    lock.unlock();
    if (finish) finish();
    lock.lock();
    // Counted down only after `finish` has returned, so when stop() reports true those functions
    // are done too.
    --running_;
    ended_.notify_all();
  }
}

}  // namespace telvor::mcp
