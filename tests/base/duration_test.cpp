/*
 * Checks that duration text is read into nanoseconds, that malformed text yields an error instead
 * of a value, and that formatted durations read back unchanged.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace telvor::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(Duration, ParsesTheFlagForms) {
  const struct {
    const char* text;
    nanoseconds want;
  } cases[] = {
      {"0", 0ns},          {"45s", 45s},
      {"30m", 30min},      {"2h", 2h},
      {"1h30m", 90min},    {"1.5h", 90min},
      {"8h0m0s", 8h},      {"15m0s", 15min},
      {"250ms", 250ms},    {"10us", 10us},
      {"10\u00b5s", 10us}, {"7ns", 7ns},
      {"-5s", -5s},        {"+5s", 5s},
      {".5s", 500ms},      {"1h1m1s1ms", 3661001ms},
      {"0s", 0ns},         {"2562047h", 2562047h},
  };
  // 2562047h is the most whole hours a signed 64-bit nanosecond count can hold; one hour more
  // would overflow.
  for (const auto& c : cases) {
    auto got = parseDuration(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Duration, RejectsMalformedText) {
  // Unlike "0", "30" needs a unit, and so does the tail of "1h30"; 9999999999h is about 3.6e22 ns,
  // past 64 bits.
  for (const char* text : {"", "abc", "30", "5x", "h", "1.h.", "-", "1h30", "9999999999h", "3 m"}) {
    auto got = parseDuration(text);
    EXPECT_FALSE(got) << text;
  }
  EXPECT_EQ(parseDuration("30").error().message(), "missing unit in duration \"30\"");
  EXPECT_EQ(parseDuration("5x").error().message(), "unknown unit \"x\" in duration \"5x\"");
}

TEST(Duration, FormatsLikeItIsRead) {
  const struct {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {15min, "15m0s"},
      {8h, "8h0m0s"},
      {90min, "1h30m0s"},
      {45s, "45s"},
      {2503ms, "2.503s"},
      {1500us, "1.5ms"},
      {1500ns, "1.5\u00b5s"},
      {7ns, "7ns"},
      {-90s, "-1m30s"},
      {3661001ms, "1h1m1.001s"},
  };
  // From a minute up, smaller units are written even when zero, so 8h gives 8h0m0s; below a second
  // a single unit carries the fraction, so 1500us gives 1.5ms.
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.d), c.want);
    auto back = parseDuration(formatDuration(c.d));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.d);
  }
}

}  // namespace
}  // namespace telvor::base
