#include "tui/splash.h"

#include <gtest/gtest.h>

#include "style/style.h"
#include "style/width.h"

namespace telvor::tui {
namespace {

TEST(Splash, BannerShape) {
  const auto rows = style::splitLines(splashBanner());
  ASSERT_EQ(rows.size(), 6u);
  for (auto row : rows) {
    const int w = style::lineWidth(row);
    EXPECT_TRUE(w == 37 || w == 38) << row;
    EXPECT_TRUE(row.rfind("  ", 0) == 0);
    EXPECT_NE(row.back(), ' ');
  }
  EXPECT_EQ(style::stringWidth(splashBanner()), 38);
}

TEST(Splash, PlacedInTheMiddleOfTheArea) {
  const auto out = renderSplash(100, 30);
  const auto lines = style::splitLines(out);
  ASSERT_EQ(lines.size(), 30u);
  // No line is padded out to the right edge (on a huge terminal that would be megabytes a frame).
  for (auto l : lines) {
    EXPECT_LE(style::lineWidth(l), 100);
    EXPECT_FALSE(style::stripAnsi(l).ends_with(' '));
  }
  // Nine lines of content, centred vertically: rows 10..18.
  int first = -1, last = -1;
  for (int i = 0; i < 30; ++i) {
    if (style::stripAnsi(lines[static_cast<std::size_t>(i)]).find_first_not_of(' ') !=
        std::string::npos) {
      if (first < 0) first = i;
      last = i;
    }
  }
  EXPECT_EQ(first, 10);
  EXPECT_EQ(last, 18);
  // The tagline is centred under the 38-cell banner, not under the whole width.
  const std::string banner0 = style::stripAnsi(lines[10]);
  const std::string tagline = style::stripAnsi(lines[17]);
  const auto bannerStart = banner0.find_first_not_of(' ');
  const auto taglineStart = tagline.find("Your terminal interface for Telvor");
  ASSERT_NE(taglineStart, std::string::npos);
  EXPECT_EQ(style::stripAnsi(lines[18]).find("Type a message to begin  ·  /help for commands") !=
                std::string::npos,
            true);
  // Banner rows start two cells into the block; the 34-cell tagline starts 2 cells into the
  // 38-cell banner width: block start + 2.
  EXPECT_EQ(taglineStart, bannerStart);
}

TEST(Splash, LargerThanTheAreaIsUnchanged) {
  const auto out = renderSplash(10, 3);
  EXPECT_EQ(style::splitLines(out).size(), 9u);
}

}  // namespace
}  // namespace telvor::tui
