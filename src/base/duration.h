#pragma once
// Durations as written on the command line ("45s", "30m", "1h30m", "1.5h", "0") and as shown in
// help and log lines ("15m0s", "2.503s").
//
// A duration is a sequence of decimal numbers, each with an optional fraction and a unit suffix
// (ns, us, µs, ms, s, m, h), optionally signed; "0" needs no unit.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace telvor::base {

Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// The shortest text that parseDuration reads back as the same duration: "0s", "1.5µs", "2ms",
// "45s", "1h30m0s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace telvor::base
