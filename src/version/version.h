#pragma once
// Server version numbers: parsing and ordering, and the minimum server version this client needs.

#include <cstdint>
#include <optional>
#include <string_view>

namespace telvor::version {

struct Semver {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  bool operator==(const Semver&) const = default;
};

Semver MinServer();

// "v3.1.2", "3.1.2-beta.1" and "3.1.2+build5" all give 3.1.2; anything that is not exactly three
// decimal numbers gives nothing.
std::optional<Semver> Parse(std::string_view text);

bool LessThan(const Semver& a, const Semver& b);

}  // namespace telvor::version
