#include "base/work_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace telvor::base {

struct WorkPool::Impl {
  const std::size_t size;
  mutable std::mutex m;
  std::condition_variable cv;
  std::condition_variable idleCv;
  std::size_t busy = 0;
  std::deque<std::function<void()>> tasks;
  std::vector<std::thread> threads;
  std::size_t idle = 0;
  bool stopping = false;

  explicit Impl(std::size_t n) : size(std::max<std::size_t>(n, 1)) {}

  void work() {
    std::unique_lock lock(m);
    while (true) {
      ++idle;
      cv.wait(lock, [&] { return stopping || !tasks.empty(); });
      --idle;
      if (tasks.empty()) return;  // stopping, and nothing left to run
      auto task = std::move(tasks.front());
      tasks.pop_front();
      ++busy;
      lock.unlock();
      try {
        task();
      } catch (...) {
        // A task reports through its own result; a throw must not end the worker.
      }
      task = nullptr;  // what it captured goes before the next task starts
      lock.lock();
      if (--busy == 0 && tasks.empty()) idleCv.notify_all();
    }
  }
};

WorkPool& WorkPool::shared() {
  // Never destroyed: its last tasks may be waiting on the network when the process leaves.
  static WorkPool* const pool = new WorkPool(defaultPoolSize());
  return *pool;
}

WorkPool::WorkPool(std::size_t threads) : impl_(new Impl(threads)) {}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(impl_->m);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  for (auto& t : impl_->threads) t.join();
  delete impl_;
}

bool WorkPool::submit(std::function<void()> task) {
  if (!task) return true;
  std::unique_lock lock(impl_->m);
  if (impl_->stopping) return false;
  impl_->tasks.push_back(std::move(task));
  // A new thread only while every started one is busy, up to the fixed size.
  if (impl_->tasks.size() > impl_->idle && impl_->threads.size() < impl_->size) {
    try {
      impl_->threads.emplace_back([impl = impl_] { impl->work(); });
    } catch (...) {
      // Out of threads (a pids limit): a started worker takes the task when it is free; with
      // none, it cannot run.
      if (impl_->threads.empty()) {
        impl_->tasks.pop_back();
        return false;
      }
    }
  }
  lock.unlock();
  impl_->cv.notify_one();
  return true;
}

bool WorkPool::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->m);
  return impl_->idleCv.wait_for(lock, limit,
                                [&] { return impl_->busy == 0 && impl_->tasks.empty(); });
}

std::size_t WorkPool::size() const {
  return impl_->size;
}

std::size_t WorkPool::started() const {
  std::lock_guard lock(impl_->m);
  return impl_->threads.size();
}

std::size_t defaultPoolSize() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(2 * cores, 4, 64);
}

}  // namespace telvor::base
