/*
 * Converts between text such as "1h30m" and a signed 64-bit count of nanoseconds. Parsing consumes
 * the text from the left, one number and unit at a time, and sums the terms as an unsigned
 * magnitude. Formatting fills a buffer from its end towards its start, so the smallest unit is
 * written first. Both apply the sign last, as the magnitude of the most negative count does not
 * fit the signed type.
 */
#include "base/duration.h"

#include "base/text.h"

#include <cstdint>
#include <limits>

namespace telvor::base {

namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;

// The largest magnitude a signed 64-bit count of nanoseconds holds (the negative side one more).
constexpr std::uint64_t kMaxMagnitude = static_cast<std::uint64_t>(1) << 63;

std::uint64_t unitScale(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  // Two code points look alike here, the micro sign and the Greek letter mu; both are accepted.
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return 0;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

base::Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  // Parsing eats `text` from the front, so the errors quote this copy of the whole input.
  const std::string original(text);
  auto invalid = [&] {
    return base::fail(base::errorf("invalid duration {}", base::quote(original)));
  };
  // One sign covers the whole sum: "-1h30m" is minus 90 minutes. A later sign ends up in a unit,
  // so "1h-30m" fails on the unknown unit "h-".
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid();

  std::uint64_t total = 0;
  while (!text.empty()) {
    // The whole part.
    std::uint64_t whole = 0;
    bool wholeDigits = false;
    bool overflow = false;
    while (!text.empty() && isDigit(text.front())) {
      wholeDigits = true;
      const std::uint64_t digit = static_cast<std::uint64_t>(text.front() - '0');
      // Tested before multiplying, so `whole` cannot wrap. After an overflow the remaining digits
      // are still consumed, but no longer added.
      if (whole > (kMaxMagnitude - digit) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + digit;
      text.remove_prefix(1);
    }
    if (overflow) return invalid();
    // The fraction, kept as digits over a power of ten.
    std::uint64_t fraction = 0;
    double fractionScale = 1;
    bool fractionDigits = false;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      while (!text.empty() && isDigit(text.front())) {
        fractionDigits = true;
        // Digits past what 64 bits hold cannot change the result by a whole nanosecond.
        if (fraction <= (std::numeric_limits<std::uint64_t>::max() - 9) / 10 &&
            fractionScale < 1e18) {
          fraction = fraction * 10 + static_cast<std::uint64_t>(text.front() - '0');
          fractionScale *= 10;
        }
        // Digits that were not counted are consumed too; left in place, they would make the unit
        // look missing.
        text.remove_prefix(1);
      }
    }
    // Digits on one side of the dot are enough: "1.s" and ".5s" pass, "." does not.
    if (!wholeDigits && !fractionDigits) return invalid();
    // The unit: everything up to the next digit or dot.
    std::size_t unitEnd = 0;
    while (unitEnd < text.size() && text[unitEnd] != '.' && !isDigit(text[unitEnd])) ++unitEnd;
    if (unitEnd == 0)
      return base::fail(base::errorf("missing unit in duration {}", base::quote(original)));
    const std::string_view unit = text.substr(0, unitEnd);
    const std::uint64_t scale = unitScale(unit);
    if (scale == 0) {
      return base::fail(
          base::errorf("unknown unit {} in duration {}", base::quote(unit), base::quote(original)));
    }
    text.remove_prefix(unitEnd);

    if (whole > kMaxMagnitude / scale) return invalid();
    std::uint64_t value = whole * scale;
    if (fraction > 0) {
      // For "1.5h" this adds 5 * (3.6e12 / 10) = 1.8e12 to 3.6e12. The cast drops any part of a
      // nanosecond.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(scale) / fractionScale));
      if (value > kMaxMagnitude) return invalid();
    }
    total += value;
    if (total > kMaxMagnitude) return invalid();
  }
  if (!negative && total == kMaxMagnitude) return invalid();
  // Subtracting 1 before the cast and again after negating reaches -2^63 without signed overflow.
  // For "-0s" the unsigned wrap cancels out and gives 0.
  const auto count =
      negative ? -static_cast<std::int64_t>(total - 1) - 1 : static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(count);
}

namespace {

// Writes v / 10^prec with trailing zeros of the fraction (and a bare dot) removed, at the end of
// buf[0..w); returns the new start.
std::size_t formatFraction(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  // Turns true at the first non-zero digit from the right. With `v` 1500 and `prec` 3 the two
  // zeros are skipped, ".5" is written and `v` is left as 1, the whole part for the caller.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t formatInt(char* buf, std::size_t w, std::uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  if (count == 0) return "0s";
  const bool negative = count < 0;
  // Adding 1 before negating keeps the most negative count in range.
  std::uint64_t u =
      negative ? static_cast<std::uint64_t>(-(count + 1)) + 1 : static_cast<std::uint64_t>(count);

  // The longest result, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[40];
  std::size_t w = sizeof buf;
  if (u < kSecond) {
    // Below a second: the largest unit that keeps a non-zero whole part.
    int prec = 0;
    std::string_view unit;
    if (u < kMicrosecond) {
      unit = "ns";
    } else if (u < kMillisecond) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    w -= unit.size();
    unit.copy(buf + w, unit.size());
    w = formatFraction(buf, w, u, prec);
    w = formatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = formatFraction(buf, w, u, 9);
    // From here `u` is in whole seconds. 5400 gives "0s", then 90 minutes give "30m", then "1h":
    // "1h30m0s".
    w = formatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = formatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = formatInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace telvor::base
