#pragma once
// A process-wide set of event loops of one kind, at most one per core, started as they are
// needed. A newcomer gets an idle loop, else a new one while there are fewer than the cores, else
// the least loaded. A loop that cannot be started (out of threads or descriptors) leaves it on
// the least loaded one; with none yet, that is an error. Loops are never destroyed.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace telvor::base {

template <typename L>
class LoopSet {
 public:
  // `load` counts what a loop serves; `start` makes a new loop.
  LoopSet(std::function<std::size_t(const L&)> load, std::function<Result<L*>()> start)
      : load_(std::move(load)), start_(std::move(start)) {}

  Result<L*> pick() {
    std::lock_guard lock(m_);
    L* best = nullptr;
    for (L* l : all_) {
      if (best == nullptr || load_(*l) < load_(*best)) best = l;
    }
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    if (best != nullptr && (load_(*best) == 0 || all_.size() >= cores)) return best;
    auto started = start_();
    if (!started) {
      if (best != nullptr) return best;
      return started;
    }
    all_.push_back(*started);
    return *started;
  }

  std::size_t size() const {
    std::lock_guard lock(m_);
    return all_.size();
  }

 private:
  const std::function<std::size_t(const L&)> load_;
  const std::function<Result<L*>()> start_;
  mutable std::mutex m_;
  std::vector<L*> all_;
};

}  // namespace telvor::base
