#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace telvor::base {
namespace {

struct NeutralizeCase {
  const char* name;
  std::string text;
  NeutralizeOptions options;
  std::string want;
};

class NeutralizeControlsTest : public ::testing::TestWithParam<NeutralizeCase> {};

TEST_P(NeutralizeControlsTest, ShowsControlsAsSymbols) {
  EXPECT_EQ(neutralizeControls(GetParam().text, GetParam().options), GetParam().want);
}

constexpr NeutralizeOptions kPlain{};

INSTANTIATE_TEST_SUITE_P(
    Cases, NeutralizeControlsTest,
    ::testing::Values(
        // Plain terminal output keeps newline and tab and shows a carriage return.
        NeutralizeCase{"plain_keeps_text", "hello, 日本 👍", kPlain, "hello, 日本 👍"},
        NeutralizeCase{"plain_newline_tab", "a\nb\tc", kPlain, "a\nb\tc"},
        NeutralizeCase{"plain_escape", "\x1b[2J\x1b]0;x\x07", kPlain, "\u241b[2J\u241b]0;x\u2407"},
        NeutralizeCase{"plain_cr", "a\r\nb\rc", kPlain, "a\u240d\nb\u240dc"},
        NeutralizeCase{"plain_nul_del", std::string("a\0b\x7f", 4), kPlain, "a\u2400b\u2421"},
        NeutralizeCase{"plain_c1_csi",
                       "\xc2\x9b"
                       "31m",
                       kPlain, "\uFFFD31m"},
        NeutralizeCase{"plain_c1_last", "\xc2\x9f\xc2\xa0", kPlain, "\uFFFD\u00a0"},
        NeutralizeCase{"plain_lone_8bit_csi",
                       "\x9b"
                       "2J",
                       kPlain, "\uFFFD2J"},
        NeutralizeCase{"plain_invalid", "x\xff\xe6\x97", kPlain, "x\uFFFD\uFFFD\uFFFD"},
        // Laid-out text normalises line ends and expands tabs.
        NeutralizeCase{"laid_out_tab", "a\tb", kLaidOutText, "a    b"},
        NeutralizeCase{"laid_out_line_ends", "a\r\nb\rc", kLaidOutText, "a\nb\nc"},
        NeutralizeCase{"laid_out_line", "a\nb\r\nc", kLaidOutLine, "a b c"},
        NeutralizeCase{"laid_out_escape", "\x1b[2J", kLaidOutText, "\u241b[2J"},
        NeutralizeCase{"laid_out_invalid", "x\xff", kLaidOutText, "x\uFFFD"},
        NeutralizeCase{"laid_out_c1", "\xc2\x9b", kLaidOutText, "\uFFFD"},
        NeutralizeCase{"tab_dropped", "a\tb", NeutralizeOptions{.tabWidth = 0}, "ab"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Text, LowerCaseAndLengthAreByCodePoint) {
  struct Case {
    std::string text;
    std::string lower;
    std::size_t codePoints;
  } cases[] = {
      {"/HELP", "/help", 5},
      {"/ÄGENT", "/ägent", 6},
      {"/QU\u0130T", "/quit", 5},  // capital I with dot: a plain i in the simple mapping
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ", 7},
      {"日本", "日本", 2},
      {"A\xff"
       "B\xe6\x97",
       "a\xff"
       "b\xe6\x97",
       5},  // invalid bytes stay and count one each
      {"", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toLower(c.text), c.lower) << c.text;
    EXPECT_EQ(codePointCount(c.text), c.codePoints) << c.text;
  }
}

}  // namespace
}  // namespace telvor::base
