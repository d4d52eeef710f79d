// The client version line's text, from the build values the entry point hands over.

#include <gtest/gtest.h>

#include "cmd/version_report.h"

namespace telvor::cmd {
namespace {

TEST(FullVersion, ShowsTheShortRevisionOnlyWhenThereIsOne) {
  struct Case {
    std::string commit;
    std::string expected;
  } cases[] = {
      {"", "telvor-cli/0.1.1"},
      {"none", "telvor-cli/0.1.1"},
      {"abcdef1", "telvor-cli/0.1.1"},
      {"abcdef12", "telvor-cli/0.1.1 (abcdef1)"},
      {"b1c392a0123456789abcdef0123456789abcdef0", "telvor-cli/0.1.1 (b1c392a)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fullVersion({.version = "telvor-cli/0.1.1", .commit = c.commit}), c.expected)
        << c.commit;
  }
}

}  // namespace
}  // namespace telvor::cmd
