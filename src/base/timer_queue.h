#pragma once
// The timers of one event loop: functions due at a time, run in order of time and then of
// arming, unless cancelled first. For the loop's own thread only.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <queue>
#include <unordered_map>
#include <vector>

namespace telvor::base {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;

  std::uint64_t at(Clock::time_point when, std::function<void()> fn) {
    const std::uint64_t id = next_++;
    due_.push(Due{when, id});
    fns_.emplace(id, std::move(fn));
    return id;
  }
  void cancel(std::uint64_t id) { fns_.erase(id); }

  // How long a wait may last before the first timer is due: whole milliseconds, rounded up, at
  // most `cap`; `cap` when none is armed.
  int waitMillis(int cap) const {
    if (due_.empty()) return cap;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due_.top().when - Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, cap));
  }
  bool empty() const { return due_.empty(); }

  // Runs what is due by now; a timer may arm or cancel others.
  void runDue() {
    const auto now = Clock::now();
    while (!due_.empty() && due_.top().when <= now) {
      const std::uint64_t id = due_.top().id;
      due_.pop();
      const auto it = fns_.find(id);
      if (it == fns_.end()) continue;  // cancelled
      auto fn = std::move(it->second);
      fns_.erase(it);
      fn();
    }
  }

 private:
  struct Due {
    Clock::time_point when;
    std::uint64_t id;
    bool operator>(const Due& o) const { return when != o.when ? when > o.when : id > o.id; }
  };
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
  std::unordered_map<std::uint64_t, std::function<void()>> fns_;
  std::uint64_t next_ = 1;
};

}  // namespace telvor::base
