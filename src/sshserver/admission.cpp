/*
 * Tracks connections by ticket from admission until they start a session or end, then counts
 * running sessions separately. The pending list, its ticket index and the per-address counts
 * change together under one mutex, so they always describe the same connections. The log throttle
 * shares that mutex but no other state.
 */
#include "sshserver/admission.h"

#include <algorithm>
#include <utility>

namespace telvor::sshserver {

namespace {

constexpr auto kLogInterval = std::chrono::minutes(1);
// The addresses remembered for log throttling; beyond this, those logged over a minute ago go.
constexpr std::size_t kMaxLogged = 4096;

}  // namespace

Admission::Admission(Limits limits, Now now) : limits_(limits), now_(std::move(now)) {}

std::optional<Admission::Admitted> Admission::admit(const std::string& ip) {
  std::lock_guard lock(m_);
  auto& fromIP = perIP_[ip];
  // Both pending limits count as at least 1, so a limit of 0 still lets one connection in.
  if (fromIP >= std::max<std::size_t>(limits_.maxPendingPerIP, 1)) return std::nullopt;
  Admitted admitted{next_++, std::nullopt};
  if (order_.size() >= std::max<std::size_t>(limits_.maxPending, 1)) {
    admitted.evicted = order_.front().ticket;
    forget(order_.begin());
  }
  // Looked up afresh because the eviction may have erased this address's count, leaving fromIP
  // dangling.
  ++perIP_[ip];
  order_.push_back(Entry{admitted.ticket, ip});
  byTicket_[admitted.ticket] = std::prev(order_.end());
  return admitted;
}

// The caller holds m_. The list entry goes last, since its address and ticket are read first.
void Admission::forget(std::list<Entry>::iterator it) {
  const auto count = perIP_.find(it->ip);
  if (count != perIP_.end() && --count->second == 0) perIP_.erase(count);
  byTicket_.erase(it->ticket);
  order_.erase(it);
}

bool Admission::startSession(std::uint64_t ticket) {
  std::lock_guard lock(m_);
  if (const auto it = byTicket_.find(ticket); it != byTicket_.end()) forget(it->second);
  // Checked after the ticket is forgotten, so a refused connection also frees its pending place.
  if (sessions_ >= limits_.maxSessions) return false;
  ++sessions_;
  return true;
}

void Admission::sessionEnded() {
  std::lock_guard lock(m_);
  if (sessions_ > 0) --sessions_;
}

void Admission::pendingEnded(std::uint64_t ticket) {
  std::lock_guard lock(m_);
  if (const auto it = byTicket_.find(ticket); it != byTicket_.end()) forget(it->second);
}

bool Admission::shouldLog(const std::string& kind, const std::string& ip) {
  std::lock_guard lock(m_);
  const auto now = now_();
  const std::string key = kind + " " + ip;
  if (const auto it = logged_.find(key); it != logged_.end()) {
    // A suppressed call leaves the stored time alone: calls at 0, 30 and 60 seconds give true,
    // false, true.
    if (now - it->second < kLogInterval) return false;
    it->second = now;
    return true;
  }
  if (logged_.size() >= kMaxLogged) {
    std::erase_if(logged_, [&](const auto& e) { return now - e.second >= kLogInterval; });
    // Still full: a flood from more addresses than that within a minute; the log may then
    // repeat an address rather than the table grow without bound.
    if (logged_.size() >= kMaxLogged) logged_.clear();
  }
  logged_.emplace(key, now);
  return true;
}

std::size_t Admission::pending() const {
  std::lock_guard lock(m_);
  return order_.size();
}

std::size_t Admission::pendingFrom(const std::string& ip) const {
  std::lock_guard lock(m_);
  const auto it = perIP_.find(ip);
  return it == perIP_.end() ? 0 : it->second;
}

std::size_t Admission::sessions() const {
  std::lock_guard lock(m_);
  return sessions_;
}

}  // namespace telvor::sshserver
