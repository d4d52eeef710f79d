// The bounds on work before a session starts: per-address refusal, the oldest pending connection
// giving way at the overall bound, the session cap, and refusals logged once a minute per address.

#include "sshserver/admission.h"

#include <gtest/gtest.h>

#include <string>

namespace telvor::sshserver {
namespace {

using namespace std::chrono_literals;

TEST(Admission, BeyondItsShareAnAddressIsRefusedWhileOthersGetIn) {
  Admission a({.maxPending = 100, .maxPendingPerIP = 3, .maxSessions = 10});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.admit("10.0.0.1"));
  EXPECT_FALSE(a.admit("10.0.0.1"));
  EXPECT_TRUE(a.admit("10.0.0.2"));
  EXPECT_EQ(a.pendingFrom("10.0.0.1"), 3u);
  EXPECT_EQ(a.pending(), 4u);
}

TEST(Admission, AtTheOverallBoundTheOldestPendingConnectionGivesWay) {
  Admission a({.maxPending = 3, .maxPendingPerIP = 16, .maxSessions = 10});
  const auto first = a.admit("10.0.0.1");
  const auto second = a.admit("10.0.0.2");
  const auto third = a.admit("10.0.0.3");
  ASSERT_TRUE(first && second && third);
  EXPECT_FALSE(first->evicted);
  // The first one started its session meanwhile: no longer pending, so the second gives way.
  ASSERT_TRUE(a.startSession(first->ticket));
  const auto fourth = a.admit("10.0.0.4");
  ASSERT_TRUE(fourth);
  EXPECT_FALSE(fourth->evicted);
  const auto fifth = a.admit("10.0.0.5");
  ASSERT_TRUE(fifth);
  ASSERT_TRUE(fifth->evicted);
  EXPECT_EQ(*fifth->evicted, second->ticket);
  EXPECT_EQ(a.pendingFrom("10.0.0.2"), 0u);
  EXPECT_EQ(a.pending(), 3u);
  // The evicted connection ending later changes nothing.
  a.pendingEnded(second->ticket);
  EXPECT_EQ(a.pending(), 3u);
}

TEST(Admission, SessionsBeyondTheCapAreRefusedUntilOneEnds) {
  Admission a({.maxPending = 10, .maxPendingPerIP = 10, .maxSessions = 2});
  const auto t1 = a.admit("10.0.0.1"), t2 = a.admit("10.0.0.1"), t3 = a.admit("10.0.0.1");
  EXPECT_TRUE(a.startSession(t1->ticket));
  EXPECT_TRUE(a.startSession(t2->ticket));
  EXPECT_FALSE(a.startSession(t3->ticket));
  EXPECT_EQ(a.sessions(), 2u);
  EXPECT_EQ(a.pending(), 0u);  // a refused session is not pending either
  a.sessionEnded();
  const auto t4 = a.admit("10.0.0.1");
  EXPECT_TRUE(a.startSession(t4->ticket));
}

TEST(Admission, RefusalsAreLoggedOnceAMinutePerAddressAndKind) {
  auto now = Admission::Clock::time_point{} + 1h;
  Admission a({}, [&] { return now; });
  const struct {
    const char* kind;
    const char* ip;
    std::chrono::seconds later;
    bool logged;
  } steps[] = {
      {"pending", "10.0.0.1", 0s, true},   {"pending", "10.0.0.1", 1s, false},
      {"pending", "10.0.0.2", 0s, true},   {"sessions", "10.0.0.1", 0s, true},
      {"pending", "10.0.0.1", 58s, false}, {"pending", "10.0.0.1", 1s, true},
      {"pending", "10.0.0.1", 30s, false},
  };
  for (const auto& s : steps) {
    now += s.later;
    EXPECT_EQ(a.shouldLog(s.kind, s.ip), s.logged) << s.kind << " " << s.ip;
  }
}

}  // namespace
}  // namespace telvor::sshserver
