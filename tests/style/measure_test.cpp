// Layout measured as a terminal draws clusters (a width function that disagrees with the
// library), and the colour arithmetic behind the light palette.
#include <gtest/gtest.h>

#include "style/color.h"
#include "style/style.h"
#include "style/width.h"

namespace telvor::style {
namespace {

// A terminal that draws a skin-toned thumb as two emoji, a ZWJ family as three, and a flag and a
// VS16 sign as one cell: every one disagrees with the two cells the library counts.
int drawnLikeAnOldTerminal(std::string_view cluster, int counted) {
  if (cluster == "👍🏽") return 4;
  if (cluster == "👨‍👩‍👧") return 6;
  if (cluster == "🇩🇪" || cluster == "⚠️") return 1;
  return counted;
}

TEST(MeasuredWrap, LinesFitAsTheTerminalDrawsThem) {
  const ClusterWidth drawn = drawnLikeAnOldTerminal;
  const std::string thumb = "👍🏽", family = "👨‍👩‍👧", flag = "🇩🇪";
  const std::string text = thumb + " " + family + " ok " + thumb + thumb + thumb + " " + flag +
                           flag + flag + flag + " ⚠️ fine words here";
  for (int width : {4, 7, 10, 16}) {
    const std::string out = wrap(text, width, drawn);
    EXPECT_EQ(stripAnsi(out), out);
    bool narrower = false;
    for (auto line : splitLines(out)) {
      EXPECT_LE(lineWidth(line, drawn), std::max(width, 6)) << width << ": " << line;
      narrower = narrower || lineWidth(line, drawn) != lineWidth(line);
    }
    EXPECT_TRUE(narrower) << "the case must tell the two measures apart";
  }
  // Without a function it is the library's own wrap.
  EXPECT_EQ(wrap(text, 10, ClusterWidth{}), wrap(text, 10));
}

TEST(MeasuredStyle, ABorderedBoxIsRectangularAsDrawn) {
  const ClusterWidth drawn = drawnLikeAnOldTerminal;
  const std::string body = "👍🏽 thumbs\n👨‍👩‍👧\nflag 🇩🇪 and ⚠️";
  for (int width : {0, 12, 20}) {
    const std::string box =
        Style().border(roundedBorder()).padding(0, 1).width(width).measure(drawn).render(body);
    const auto lines = splitLines(box);
    ASSERT_GE(lines.size(), 5u);
    for (auto line : lines) {
      EXPECT_EQ(lineWidth(line, drawn), lineWidth(lines[0], drawn)) << width << ": " << line;
    }
  }
  const std::string placed =
      place(30, 5, kCenter, kCenter, "👨‍👩‍👧 x\n👍🏽", drawn);
  for (auto line : splitLines(placed)) EXPECT_EQ(lineWidth(line, drawn), 30) << line;
}

TEST(Contrast, RelativeLuminanceAndRatio) {
  const Rgb white{255, 255, 255}, black{0, 0, 0};
  EXPECT_DOUBLE_EQ(relativeLuminance(white), 1.0);
  EXPECT_DOUBLE_EQ(relativeLuminance(black), 0.0);
  EXPECT_DOUBLE_EQ(contrastRatio(black, white), 21.0);
  EXPECT_DOUBLE_EQ(contrastRatio(white, black), 21.0);
  EXPECT_DOUBLE_EQ(contrastRatio(*parseHex("#ffcc00"), *parseHex("#ffcc00")), 1.0);
  // The figures the readability complaints quote: warnings and notices on white.
  EXPECT_NEAR(contrastRatio(*parseHex("#ffcc00"), white), 1.5, 0.05);
  EXPECT_NEAR(contrastRatio(*parseHex("#b0b0cc"), white), 2.1, 0.05);
  EXPECT_NEAR(contrastRatio(*parseHex("#767676"), white), 4.54, 0.01);
}

TEST(Contrast, Ansi256Colours) {
  struct Case {
    int index;
    Rgb rgb;
  };
  for (const auto& c : {Case{0, {0, 0, 0}}, Case{7, {229, 229, 229}}, Case{15, {255, 255, 255}},
                        Case{16, {0, 0, 0}}, Case{63, {95, 95, 255}}, Case{124, {175, 0, 0}},
                        Case{231, {255, 255, 255}}, Case{232, {8, 8, 8}},
                        Case{244, {128, 128, 128}}, Case{255, {238, 238, 238}}}) {
    EXPECT_EQ(ansi256ToRgb(c.index), c.rgb) << c.index;
  }
  // The cube is the inverse of the nearest-colour search on its own colours.
  for (int i = 16; i < 256; ++i) EXPECT_EQ(toAnsi256(ansi256ToRgb(i)), i) << i;
}

}  // namespace
}  // namespace telvor::style
