#pragma once
// A per-address connection rate limiter: one token bucket per remote IP address, in a table that
// remembers at most a fixed number of addresses and forgets the least recently used first.
//
// Each bucket holds up to `burst` tokens, refills at `perMinute / 60` tokens per second (a
// fractional rate) and is full when its address is first seen or seen again after being
// forgotten. Safe to use from any thread; the clock is injectable for tests.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace telvor::sshserver {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  RateLimiter(double perMinute, std::int64_t burst, std::int64_t cacheSize, Now now = Clock::now);

  // Takes one token from the bucket of `address`; false when the bucket is empty.
  bool allow(const std::string& address);

  std::size_t size() const;
  bool remembers(const std::string& address) const;

 private:
  struct Bucket {
    std::string address;
    double tokens;
    Clock::time_point last;
  };

  double perSecond_;
  double burst_;
  std::size_t capacity_;
  Now now_;
  mutable std::mutex mutex_;
  std::list<Bucket> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Bucket>::iterator> index_;
};

}  // namespace telvor::sshserver
