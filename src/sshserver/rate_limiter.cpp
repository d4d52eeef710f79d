/*
 * Keeps token buckets in a list ordered by last use, with a map from address to list position.
 * Both change together under one mutex, and allow refills a bucket only when its address connects,
 * so no timer is needed.
 */
#include "sshserver/rate_limiter.h"

#include <algorithm>
#include <utility>

namespace telvor::sshserver {

// A capacity of at least 1 keeps allow from evicting out of an empty list.
RateLimiter::RateLimiter(double perMinute, std::int64_t burst, std::int64_t cacheSize, Now now)
    : perSecond_(perMinute / 60.0),
      burst_(static_cast<double>(burst)),
      capacity_(static_cast<std::size_t>(std::max<std::int64_t>(cacheSize, 1))),
      now_(std::move(now)) {}

bool RateLimiter::allow(const std::string& address) {
  const auto t = now_();
  std::lock_guard lock(mutex_);
  auto it = index_.find(address);
  if (it == index_.end()) {
    if (order_.size() >= capacity_) {
      // The index entry goes first, as its key is read from the bucket about to be destroyed.
      index_.erase(order_.back().address);
      order_.pop_back();
    }
    order_.push_front(Bucket{address, burst_, t});
    it = index_.emplace(address, order_.begin()).first;
  } else {
    // Splicing moves the node without invalidating the iterator held in the index.
    order_.splice(order_.begin(), order_, it->second);
  }
  Bucket& b = *it->second;
  // The clock is read before the lock, so another thread may already have stored a later time.
  if (t > b.last) {
    const double elapsed = std::chrono::duration<double>(t - b.last).count();
    b.tokens = std::min(burst_, b.tokens + elapsed * perSecond_);
    b.last = t;
  }
  // Refill accumulates in steps; a rounding error must not withhold a token that is due.
  constexpr double kTolerance = 1e-9;
  if (b.tokens + kTolerance < 1.0) return false;
  b.tokens = std::max(0.0, b.tokens - 1.0);
  return true;
}

std::size_t RateLimiter::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

bool RateLimiter::remembers(const std::string& address) const {
  std::lock_guard lock(mutex_);
  return index_.count(address) > 0;
}

}  // namespace telvor::sshserver
