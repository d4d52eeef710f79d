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

// The modes the frames rely on, in the order terminals need them: autowrap off while the
// renderer owns the screen, the cursor hidden on the alternate screen itself (rxvt keeps
// visibility per screen), and the alternate screen cleared before it is left (a terminal without
// one would keep the last frame).
TEST(Renderer, ModesAroundTheAlternateScreen) {
  Renderer r;
  r.setSize(10, 3);
  const std::string start = r.start();
  EXPECT_NE(start.find("\x1b[?7l"), std::string::npos);
  EXPECT_NE(start.find("\x1b[?25l"), std::string::npos);
  const std::string enter = r.enterAltScreen();
  const auto alt = enter.find("\x1b[?1049h");
  ASSERT_NE(alt, std::string::npos);
  EXPECT_GT(enter.find("\x1b[?25l"), alt);
  EXPECT_GT(enter.find("\x1b[?7l"), alt);
  (void)r.frame("shown");
  const std::string end = r.finish();
  const auto clear = end.find("\x1b[2J");
  ASSERT_NE(clear, std::string::npos);
  EXPECT_LT(clear, end.find("\x1b[?1049l"));
  EXPECT_NE(end.find("\x1b[?7h"), std::string::npos);
  EXPECT_NE(end.find("\x1b[?25h"), std::string::npos);

  // Without an alternate screen the quit leaves a clean screen with the cursor at the top.
  testing::VirtualTerminal noAlt(10, 3);
  Renderer plain;
  plain.setSize(10, 3);
  std::string bytes = plain.start() + plain.enterAltScreen() + plain.frame("a\nb\nc");
  bytes += plain.finish();
  // What such a terminal sees: the switch is dropped.
  for (std::size_t at; (at = bytes.find("\x1b[?1049")) != std::string::npos;) bytes.erase(at, 9);
  noAlt.write(bytes);
  EXPECT_EQ(noAlt.lines(), L({"", "", ""}));
  EXPECT_TRUE(noAlt.autowrap());
  EXPECT_FALSE(noAlt.cursorHidden());
}

// On the alternate screen a changed line is placed by its row, whatever the line before it did
// to the cursor; a repaint (Ctrl+L) clears and sets the modes again.
TEST(Renderer, ChangedLinesArePlacedByTheirRow) {
  Renderer r;
  r.setSize(20, 5);
  (void)r.enterAltScreen();
  (void)r.frame("a\nb\nc\nd\ne");
  EXPECT_EQ(r.frame("a\nb\nC\nd\nE"), "\x1b[3HC\x1b[K\x1b[5HE\x1b[K");
  r.repaint();
  const std::string again = r.frame("a\nb\nC\nd\nE");
  EXPECT_NE(again.find("\x1b[?25l\x1b[?7l\x1b[H\x1b[2J"), std::string::npos);
  testing::VirtualTerminal vt(20, 5);
  vt.write("\x1b[?1049hgarbage\r\nmore garbage");
  vt.write(again);
  EXPECT_EQ(vt.lines(), L({"a", "b", "C", "d", "E"}));
}

TEST(Renderer, FullWidthLinesDoNotEraseTheirLastCell) {
  Renderer r;
  r.setSize(3, 2);
  const auto out = r.frame("abc\nab");
  // "abc" fills the row: no erase after it (it would clear the last cell in xterm), the row is
  // erased before it instead, so a line drawn narrower than counted leaves nothing behind.
  EXPECT_NE(out.find("\x1b[Kabc\r\n"), std::string::npos);
  EXPECT_NE(out.find("ab\x1b[K"), std::string::npos);
  (void)r.enterAltScreen();
  (void)r.frame("abc\nab");
  EXPECT_EQ(r.frame("xyz\nab"), "\x1b[H\x1b[Kxyz");
}

}  // namespace
}  // namespace telvor::term
