/*
 * Pins how text is measured, cut, stripped and wrapped in terminal cells instead of bytes. Escape
 * sequences take no cells and are kept whole when text is cut or wrapped. Line widths run from a
 * table of named cases, and the other functions have tests of their own.
 */
#include "style/width.h"

#include <gtest/gtest.h>

namespace telvor::style {
namespace {

struct WidthCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits or
  // underscores.
  const char* name;
  std::string text;
  int cells;
};

class LineWidthTest : public ::testing::TestWithParam<WidthCase> {};

TEST_P(LineWidthTest, CountsCells) { EXPECT_EQ(lineWidth(GetParam().text), GetParam().cells); }

// Joined sequences count as one glyph, so the family of three takes two cells. Each invalid byte
// takes one cell and a control character none. Literals are split before a b because it would
// otherwise be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineWidthTest,
    ::testing::Values(WidthCase{"empty", "", 0}, WidthCase{"ascii", "hello", 5},
                      WidthCase{"sgr", "\x1b[1;38;2;1;2;3mhi\x1b[0m", 2},
                      WidthCase{"osc", "\x1b]8;;http://x\x07link\x1b]8;;\x1b\\", 4},
                      WidthCase{"cjk", "日本語", 6}, WidthCase{"combining", "e\u0301", 1},
                      WidthCase{"emoji", "😀", 2}, WidthCase{"emojiPresentation", "❤\uFE0F", 2},
                      WidthCase{"textHeart", "❤", 1}, WidthCase{"flag", "🇩🇪", 2},
                      WidthCase{"zwjFamily", "👨\u200D👩\u200D👧", 2},
                      WidthCase{"invalid", "a\xff\xfe" "b", 4},
                      WidthCase{"control", "a\x01" "b", 2}, WidthCase{"boxDrawing", "╭─╮", 3},
                      WidthCase{"blocks", "█╗", 2}, WidthCase{"bullet", "•", 1},
                      WidthCase{"braille", "⣾ ", 2}, WidthCase{"loneEscape", "ab\x1b", 2},
                      WidthCase{"unterminatedCsi", "ab\x1b[12", 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StringWidth, IsTheWidestLine) {
  EXPECT_EQ(stringWidth("ab\nabcd\n\nx"), 4);
  EXPECT_EQ(stringWidth(""), 0);
}

TEST(Truncate, CutsAtCellsKeepingEscapes) {
  EXPECT_EQ(truncate("hello", 3), "hel");
  EXPECT_EQ(truncate("hello", 10), "hello");
  // Sequences after the cut are kept, so the reset still ends the bold.
  EXPECT_EQ(truncate("\x1b[1mhello\x1b[0m", 2), "\x1b[1mhe\x1b[0m");
  // A wide character that does not fit is left out whole.
  EXPECT_EQ(truncate("a日b", 2), "a");
  // The first character needs two cells and only one is available, so nothing is left.
  EXPECT_EQ(truncate("日本", 1), "");
  EXPECT_EQ(truncate("abc", 0), "");
}

TEST(StripAnsi, RemovesSequences) {
  EXPECT_EQ(stripAnsi("\x1b[31mred\x1b[0m \x1b]8;;u\x07x"), "red x");
}

TEST(Wrap, BreaksAtSpacesByCells) {
  // The space at a break is dropped: "the quick" is 9 cells and the next word would pass 10.
  EXPECT_EQ(wrap("the quick brown fox", 10), "the quick\nbrown fox");
  // A word longer than the width is cut into pieces of 4, 4 and 2 cells.
  EXPECT_EQ(wrap("abcdefghij", 4), "abcd\nefgh\nij");
  EXPECT_EQ(wrap("日本語 日本語", 6), "日本語\n日本語");
  EXPECT_EQ(wrap("a\nb c", 1), "a\nb\nc");
  EXPECT_EQ(wrap("\x1b[1mbold\x1b[0m word", 5), "\x1b[1mbold\x1b[0m\nword");
  // A width of zero turns wrapping off.
  EXPECT_EQ(wrap("short", 0), "short");
}

}  // namespace
}  // namespace telvor::style
