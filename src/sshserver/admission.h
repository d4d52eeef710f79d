#pragma once
// How much the server takes on before anyone has started a session, and how many sessions it
// holds: connections in the key exchange or setup are bounded overall and per client address, and
// started sessions by a cap of their own. Refusals are logged at most once a minute per address
// and kind, however many connections are refused.
//
// At the overall bound the oldest pending connection gives way to the new one: a client that
// completes its handshake in the usual fraction of a second is never held out by connections
// that sit idle until their deadline. Beyond the per-address bound the new connection is refused.
// Safe to use from any thread; the clock is injectable for tests.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace telvor::sshserver {

class Admission {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  struct Limits {
    std::size_t maxPending = 256;
    std::size_t maxPendingPerIP = 16;
    std::size_t maxSessions = 1000;
  };

  struct Admitted {
    std::uint64_t ticket;
    // A pending connection to close now to make room (already forgotten here).
    std::optional<std::uint64_t> evicted;
  };

  explicit Admission(Limits limits, Now now = Clock::now);

  // A new connection from `ip`; nothing when the address already has its share pending.
  std::optional<Admitted> admit(const std::string& ip);
  // The connection asked for its session: true when there is room (it is then counted as a
  // session until `sessionEnded`); either way it no longer counts as pending.
  bool startSession(std::uint64_t ticket);
  void sessionEnded();
  // The connection ended before starting a session (harmless for one already forgotten).
  void pendingEnded(std::uint64_t ticket);

  // True for the first refusal of `kind` from `ip` in a minute: the one to log.
  bool shouldLog(const std::string& kind, const std::string& ip);

  std::size_t pending() const;
  std::size_t pendingFrom(const std::string& ip) const;
  std::size_t sessions() const;

 private:
  struct Entry {
    std::uint64_t ticket;
    std::string ip;
  };
  void forget(std::list<Entry>::iterator it);

  const Limits limits_;
  const Now now_;
  mutable std::mutex m_;
  std::uint64_t next_ = 1;
  std::list<Entry> order_;  // oldest first
  std::unordered_map<std::uint64_t, std::list<Entry>::iterator> byTicket_;
  std::unordered_map<std::string, std::size_t> perIP_;
  std::size_t sessions_ = 0;
  std::unordered_map<std::string, Clock::time_point> logged_;
};

}  // namespace telvor::sshserver
