/*
 * Renders short strings through Style and the layout functions and compares the whole output,
 * escape sequences included. What render() returns depends on the colour profile, which is shared
 * state set by setColorProfile(). The fixture therefore puts TrueColor in place around each test,
 * and tests about layout switch to NoColor so that their expected strings hold only text and
 * padding.
 */
#include "style/style.h"

#include <gtest/gtest.h>

#include "style/width.h"

namespace telvor::style {
namespace {

class StyleTest : public ::testing::Test {
 protected:
  void SetUp() override { setColorProfile(ColorProfile::TrueColor); }
  // Restores the profile even after a failed assertion, so a test that chose NoColor does not
  // affect whatever runs next in the same process.
  void TearDown() override { setColorProfile(ColorProfile::TrueColor); }
};

TEST_F(StyleTest, ForegroundAndBold) {
  EXPECT_EQ(Style().foreground("#6c8ebf").render("hi"), "\x1b[38;2;108;142;191mhi\x1b[0m");
  // Bold and colour share one escape sequence, with the attribute before the colour.
  EXPECT_EQ(Style().foreground("#ff5555").bold().render("x"), "\x1b[1;38;2;255;85;85mx\x1b[0m");
  EXPECT_EQ(Style().render("plain"), "plain");
}

TEST_F(StyleTest, ColourProfiles) {
  setColorProfile(ColorProfile::ANSI256);
  // Pure red sits in the 6x6x6 cube at 16 + 36*5 + 6*0 + 0 = 196.
  EXPECT_EQ(Style().foreground("#ff0000").render("r"), "\x1b[38;5;196mr\x1b[0m");
  setColorProfile(ColorProfile::NoColor);
  EXPECT_EQ(Style().foreground("#ff0000").render("r"), "r");
  // NoColor drops colours only; attributes such as bold are still written.
  EXPECT_EQ(Style().foreground("#ff0000").bold().render("r"), "\x1b[1mr\x1b[0m");
}

TEST_F(StyleTest, DetectProfile) {
  EXPECT_EQ(detectColorProfile("1", "truecolor", "xterm"), ColorProfile::NoColor);
  // An empty first argument counts as unset, while the "1" above overrides even "truecolor".
  EXPECT_EQ(detectColorProfile("", "truecolor", "xterm"), ColorProfile::TrueColor);
  EXPECT_EQ(detectColorProfile(nullptr, nullptr, "xterm-256color"), ColorProfile::ANSI256);
  EXPECT_EQ(detectColorProfile(nullptr, "24bit", "xterm-256color"), ColorProfile::TrueColor);
  EXPECT_EQ(detectColorProfile(nullptr, nullptr, "dumb"), ColorProfile::NoColor);
  EXPECT_EQ(detectColorProfile(nullptr, nullptr, nullptr), ColorProfile::TrueColor);
}

TEST_F(StyleTest, Ansi256Nearest) {
  EXPECT_EQ(toAnsi256({255, 0, 0}), 196);
  EXPECT_EQ(toAnsi256({0, 0, 0}), 16);
  // The grey ramp has 8 + 10*12 = 128 at index 232 + 12 = 244, an exact match.
  EXPECT_EQ(toAnsi256({128, 128, 128}), 244);
  EXPECT_EQ(parseHex("#abc"), (Rgb{0xaa, 0xbb, 0xcc}));
  EXPECT_FALSE(parseHex("#12345"));
  EXPECT_FALSE(parseHex("#zzzzzz"));
}

TEST_F(StyleTest, WidthCentres) {
  setColorProfile(ColorProfile::NoColor);
  // Seven spare cells cannot be halved: three go left and the odd one goes right.
  EXPECT_EQ(Style().width(10).align(kCenter).render("abc"), "   abc    ");
  EXPECT_EQ(Style().width(6).render("ab"), "ab    ");
  EXPECT_EQ(Style().width(6).align(kRight).render("ab"), "    ab");
  // Wider text wraps at the width.
  EXPECT_EQ(Style().width(5).render("aaa bbb"), "aaa  \nbbb  ");
  // Several lines are aligned to the widest.
  EXPECT_EQ(Style().align(kCenter).render("a\nabc"), " a \nabc");
}

TEST_F(StyleTest, CentredStyledTextKeepsPaddingOutsideEscapes) {
  const auto s = Style().foreground("#A0A0A0").width(8).align(kCenter).render("ab");
  EXPECT_EQ(s, "   \x1b[38;2;160;160;160mab\x1b[0m   ");
  EXPECT_EQ(lineWidth(s), 8);
}

TEST_F(StyleTest, BorderAndPadding) {
  setColorProfile(ColorProfile::NoColor);
  // The width of 10 covers the padding but not the border: 2 + 6 + 2 cells inside, plus two border
  // cells, give the 12 checked below.
  const auto box = Style().border(roundedBorder(), "#6c8ebf").padding(1, 2).width(10).render("hi");
  EXPECT_EQ(box,
            "╭──────────╮\n"
            "│          │\n"
            "│  hi      │\n"
            "│          │\n"
            "╰──────────╯");
  for (auto line : splitLines(box)) EXPECT_EQ(lineWidth(line), 12);
}

TEST_F(StyleTest, BorderColour) {
  const auto box = Style().border(roundedBorder(), "#ff0000").render("x");
  EXPECT_EQ(box,
            "\x1b[38;2;255;0;0m╭─╮\x1b[0m\n"
            "\x1b[38;2;255;0;0m│\x1b[0mx\x1b[38;2;255;0;0m│\x1b[0m\n"
            "\x1b[38;2;255;0;0m╰─╯\x1b[0m");
}

TEST_F(StyleTest, JoinVerticalPadsToWidest) {
  // An empty block still takes one row, padded to the widest block.
  EXPECT_EQ(joinVertical(kLeft, {"abc", "", "a"}), "abc\n   \na  ");
  EXPECT_EQ(joinVertical(kCenter, {"abcd", "ab"}), "abcd\n ab ");
  EXPECT_EQ(joinHorizontal({"a\nbb", "x"}), "a x\nbb");
}

TEST_F(StyleTest, PlaceCentresInArea) {
  EXPECT_EQ(place(5, 3, kCenter, kCenter, "x"), "     \n  x  \n     ");
  EXPECT_EQ(place(4, 4, kCenter, kCenter, "ab\nab"), "    \n ab \n ab \n    ");
  // Larger than the area: unchanged.
  EXPECT_EQ(place(2, 1, kCenter, kCenter, "abc\nd"), "abc\nd");
  // Both spare amounts are odd here, 95 columns and 29 rows, so uneven halves must still add up to
  // the full area.
  const auto placed = place(100, 30, kCenter, kCenter, "block");
  const auto lines = splitLines(placed);
  ASSERT_EQ(lines.size(), 30u);
  for (auto l : lines) EXPECT_EQ(lineWidth(l), 100);
}

}  // namespace
}  // namespace telvor::style
