#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace telvor::base {
namespace {

struct NeutralizeCase {
  // Becomes the test's name suffix through the lambda that closes the table, so it must be unique
  // and hold just letters, digits and underscores.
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

// Literals such as "\x9b" "2J" are split because a hex escape takes in every hex digit that
// follows it. Broken UTF-8 gives one U+FFFD per byte: ff, e6 and 97 give three.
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

// The embedding, override and isolate controls reorder what follows them on a line; the marks and
// the code points around the two ranges do not and stay.
TEST(NeutralizeControls, ReplacesBidirectionalControlsUnlessKept) {
  struct Case {
    std::string codePoint;
    bool replaced;
  } cases[] = {
      {"\u202A", true},   // left-to-right embedding
      {"\u202B", true},   // right-to-left embedding
      {"\u202C", true},   // pop directional formatting
      {"\u202D", true},   // left-to-right override
      {"\u202E", true},   // right-to-left override
      {"\u2066", true},   // left-to-right isolate
      {"\u2067", true},   // right-to-left isolate
      {"\u2068", true},   // first strong isolate
      {"\u2069", true},   // pop directional isolate
      {"\u2029", false},  // paragraph separator, just before the first range
      {"\u200E", false},  // left-to-right mark
      {"\u200F", false},  // right-to-left mark
      {"\u061C", false},  // Arabic letter mark
      {"\u2065", false},  // just before the second range
      {"\u206A", false},  // just after it
  };
  const NeutralizeOptions replacing[] = {kPlain, kLaidOutText, kLaidOutLine,
                                         NeutralizeOptions{.keepNewlines = false}};
  const NeutralizeOptions keeping[] = {kLaidOutAnswer, kLaidOutAnswerLine,
                                       NeutralizeOptions{.keepBidiControls = true}};
  for (const auto& c : cases) {
    const std::string text = "id 42" + c.codePoint + " name";
    const std::string replaced = "id 42\uFFFD name";
    for (const auto& options : replacing) {
      EXPECT_EQ(neutralizeControls(text, options), c.replaced ? replaced : text)
          << quote(c.codePoint) << " tab width " << options.tabWidth;
    }
    for (const auto& options : keeping) {
      EXPECT_EQ(neutralizeControls(text, options), text) << quote(c.codePoint);
    }
  }
  // Every one of a run, and next to other controls.
  EXPECT_EQ(neutralizeControls("\u2067\u202E\x1b[1m\u202C\u2069"),
            "\uFFFD\uFFFD\u241b[1m\uFFFD\uFFFD");
  EXPECT_EQ(neutralizeControls("\u2067\u202E\x1b[1m\u202C\u2069", kLaidOutAnswer),
            "\u2067\u202E\u241b[1m\u202C\u2069");
}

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
