// Box-drawing and block elements are one cell each: a banner or a table border drawn with them
// measures in cells, never in bytes (each of these characters is three bytes of UTF-8).
#include <gtest/gtest.h>

#include <string>

#include "style/style.h"
#include "style/width.h"

namespace telvor::style {
namespace {

TEST(BoxDrawingWidth, BlocksMeasureInCellsNotBytes) {
  struct Case {
    const char* name;
    std::string text;
    int cells;
  };
  const Case cases[] = {
      {"shadowRow", "  ███╗ ████╗ █╗    █╗", 21},
      {"doubleLines", "╔══╗\n║  ║\n╚══╝", 4},
      {"lightBox", "┌──┬──┐\n│ab│cd│\n└──┴──┘", 7},
      {"heavyAndShades", "━━┃░▒▓▀▄▌▐", 10},
      {"roundedWithText", "╭─ Title ─╮", 11},
      {"ragged", "██╗\n  ████████╗\n█", 11},
      {"styled", "\x1b[1;38;2;124;106;239m╚═══╝\x1b[0m\n\x1b[1m██\x1b[0m", 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stringWidth(c.text), c.cells) << c.name;
    EXPECT_LT(stringWidth(c.text), static_cast<int>(c.text.size())) << c.name;
  }
  // The widest line of a block is its width whether or not a style wraps each line.
  const std::string block = "███╗\n╚══█║\n ╚═╝";
  EXPECT_EQ(stringWidth(Style().foreground("#7C6AEF").bold().render(block)), 5);
  EXPECT_EQ(lineWidth("╚══█║"), 5);
}

}  // namespace
}  // namespace telvor::style
