/*
 * Checks the strings that Renderer returns, either by writing them to a VirtualTerminal and
 * comparing the screen or by searching the bytes themselves. Renderer remembers what it last drew
 * and returns only what has to change, so its strings must reach the same screen in call order;
 * losing one would leave the two out of step. The size given to setSize() must match the terminal
 * for the same reason.
 */
#include "term/renderer.h"

#include <gtest/gtest.h>

#include "term/vt.h"

namespace telvor::term {
namespace {

using testing::VirtualTerminal;

std::vector<std::string> L(std::initializer_list<const char*> lines) {
  return std::vector<std::string>(lines.begin(), lines.end());
}

std::vector<std::string> top(const VirtualTerminal& vt, std::size_t n) {
  auto lines = vt.lines();
  // n should not exceed the terminal's height, or resize() would add empty rows that are not on
  // the screen.
  lines.resize(n);
  return lines;
}

TEST(Renderer, InlineFramesRewriteOnlyChangedLines) {
  VirtualTerminal vt(20, 5);
  Renderer r;
  r.setSize(20, 5);
  vt.write(r.start());
  EXPECT_TRUE(vt.cursorHidden());
  vt.write(r.frame("one\ntwo\nthree"));
  EXPECT_EQ(top(vt, 3), L({"one", "two", "three"}));

  EXPECT_EQ(r.frame("one\ntwo\nthree"), "");  // unchanged: nothing written

  const std::string delta = r.frame("one\nTWO\nthree");
  EXPECT_EQ(delta.find("one"), std::string::npos);
  EXPECT_EQ(delta.find("three"), std::string::npos);
  vt.write(delta);
  EXPECT_EQ(top(vt, 3), L({"one", "TWO", "three"}));

  // Shorter line: the rest of the old one is erased.
  vt.write(r.frame("o\nTWO\nthree"));
  EXPECT_EQ(top(vt, 3), L({"o", "TWO", "three"}));

  // Fewer lines: the old ones below are cleared.
  vt.write(r.frame("x"));
  EXPECT_EQ(top(vt, 3), L({"x", "", ""}));

  // More lines again.
  vt.write(r.frame("a\nb\nc\nd"));
  EXPECT_EQ(top(vt, 4), L({"a", "b", "c", "d"}));
  vt.write(r.finish());
  EXPECT_FALSE(vt.cursorHidden());
  // The four lines fill rows 0 to 3, so the cursor ends on row 4, the last of the five.
  EXPECT_EQ(vt.cursorY(), 4);  // below the frame
}

TEST(Renderer, ClipsLinesToTheWidth) {
  VirtualTerminal vt(10, 3);
  Renderer r;
  r.setSize(10, 3);
  // Escape codes take no cells, so ten cells hold "bold text" and a blank. The wide characters
  // take two cells each, so five of them fill the row.
  vt.write(r.frame("0123456789abcdef\n\x1b[1mbold text that is long\x1b[0m\n日本語日本語日本"));
  EXPECT_EQ(vt.lines(), L({"0123456789", "bold text", "日本語日本"}));
  EXPECT_EQ(vt.scrolled(), 0);  // nothing wrapped
}

TEST(Renderer, KeepsTheBottomLinesOfATallView) {
  VirtualTerminal vt(10, 3);
  Renderer r;
  r.setSize(10, 3);
  vt.write(r.frame("1\n2\n3\n4\n5"));
  EXPECT_EQ(vt.lines(), L({"3", "4", "5"}));
  // The view moves down by one line, so all three rows change.
  vt.write(r.frame("1\n2\n3\n4\n5\n6"));
  EXPECT_EQ(vt.lines(), L({"4", "5", "6"}));
}

TEST(Renderer, AltScreenAndBack) {
  VirtualTerminal vt(10, 4);
  Renderer r;
  r.setSize(10, 4);
  vt.write(r.frame("inline"));
  vt.write(r.enterAltScreen());
  EXPECT_TRUE(vt.alt());
  vt.write(r.frame("full\nscreen"));
  EXPECT_EQ(top(vt, 2), L({"full", "screen"}));
  vt.write(r.frame("full\nSCREEN"));
  EXPECT_EQ(top(vt, 2), L({"full", "SCREEN"}));
  vt.write(r.exitAltScreen());
  EXPECT_FALSE(vt.alt());
  EXPECT_EQ(vt.lines()[0], "inline");
  // The renderer goes on from the inline frame it drew before the switch, so this replaces row 0
  // instead of adding a line below.
  vt.write(r.frame("inline 2"));
  EXPECT_EQ(vt.lines()[0], "inline 2");
}

TEST(Renderer, ResizeRepaintsEverything) {
  VirtualTerminal vt(20, 4);
  Renderer r;
  r.setSize(20, 4);
  vt.write(r.enterAltScreen());
  vt.write(r.frame("abc\ndef"));
  r.setSize(2, 4);
  // The text is the same as in the last frame; without the size change the result would be empty.
  const auto out = r.frame("abc\ndef");
  EXPECT_FALSE(out.empty());
  VirtualTerminal small(2, 4);
  small.write(r.enterAltScreen());  // no-op: already on the alternate screen
  // Puts the fresh terminal on the alternate screen by hand, since the renderer is already there
  // and writes nothing.
  small.write("\x1b[?1049h");
  small.write(out);
  EXPECT_EQ(top(small, 2), L({"ab", "de"}));
  // 1×1 and back.
  r.setSize(1, 1);
  VirtualTerminal tiny(1, 1);
  tiny.write("\x1b[?1049h");
  tiny.write(r.frame("abc\ndef"));
  // One row keeps only the bottom line "def", and one column clips that to "d".
  EXPECT_EQ(tiny.lines(), L({"d"}));
  r.setSize(20, 4);
  VirtualTerminal big(20, 4);
  big.write("\x1b[?1049h");
  big.write(r.frame("abc\ndef"));
  EXPECT_EQ(top(big, 2), L({"abc", "def"}));
}

TEST(Renderer, MouseModes) {
  Renderer r;
  EXPECT_EQ(r.setMouse(MouseMode::CellMotion), "\x1b[?1002h\x1b[?1006h");
  // The mode is already set, so nothing is written.
  EXPECT_EQ(r.setMouse(MouseMode::CellMotion), "");
  // finish() turns the mouse and paste modes off and shows the cursor, though start() was never
  // called here.
  const auto end = r.finish();
  EXPECT_NE(end.find("\x1b[?1002l"), std::string::npos);
  EXPECT_NE(end.find("\x1b[?2004l"), std::string::npos);
  EXPECT_NE(end.find("\x1b[?25h"), std::string::npos);
}

TEST(Renderer, FullWidthLinesDoNotEraseTheirLastCell) {
  Renderer r;
  r.setSize(3, 2);
  const auto out = r.frame("abc\nab");
  // "abc" fills the row: no erase after it (it would clear the last cell in xterm).
  EXPECT_NE(out.find("abc\r\n"), std::string::npos);
  // "ab" leaves one of the three cells free, so the rest of the row has to be erased.
  EXPECT_NE(out.find("ab\x1b[K"), std::string::npos);
}

}  // namespace
}  // namespace telvor::term
