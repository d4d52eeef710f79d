/*
 * Checks the status bar's one line, with server and agent on the left and a key hint on the right,
 * along with the shared styles, markers and command table. Most checks strip the colour codes
 * first, so they compare the text and its spacing.
 */
#include "tui/statusbar.h"

#include <gtest/gtest.h>

#include "style/color.h"
#include "style/width.h"
#include "tui/slash_commands.h"
#include "tui/styles.h"

namespace telvor::tui {
namespace {

TEST(StatusBar, NewHasDefaultAgent) {
  const auto bar = newStatusBar();
  EXPECT_EQ(bar.agentName, "Default");
  EXPECT_EQ(bar.serverURL, "");
  EXPECT_EQ(bar.sessionID, "");
  EXPECT_FALSE(bar.streaming);
  EXPECT_EQ(bar.width, 0);
}

TEST(StatusBar, LeftAndRightParts) {
  auto bar = newStatusBar();
  bar.setWidth(60);
  // Without a server the left part is the agent name alone. The gap fills the line: 60 less 7 for
  // "Default" and 14 for the hint leaves 39 spaces.
  EXPECT_EQ(style::stripAnsi(bar.view()),
            "Default" + std::string(60 - 7 - 14, ' ') + "Ctrl+D to quit");
  bar.setServer("https://telvor.example.com");
  bar.setAgent("Research");
  const auto line = style::stripAnsi(bar.view());
  EXPECT_EQ(line.rfind("https://telvor.example.com · Research", 0), 0u);
  EXPECT_EQ(style::lineWidth(line), 60);
  // An empty name falls back to "Default", the name a new bar starts with.
  bar.setAgent("");
  EXPECT_NE(style::stripAnsi(bar.view()).find("· Default"), std::string::npos);
  bar.setStreaming(true);
  const auto streaming = style::stripAnsi(bar.view());
  // The hint is 13 ASCII characters, so counting bytes from the end is exact. Streaming swaps the
  // hint and leaves the left part as it was.
  EXPECT_EQ(streaming.substr(streaming.size() - 13), "Esc to cancel");
  EXPECT_EQ(streaming.rfind("https://telvor.example.com · Default", 0), 0u);
  EXPECT_EQ(bar.view().find(dimStyle.render("Esc to cancel")) != std::string::npos, true);
}

TEST(StatusBar, NarrowScreenKeepsOneSpace) {
  auto bar = newStatusBar();
  bar.setWidth(20);
  bar.setServer("https://a-long-server.example");  // left text 30+ cells
  const auto line = style::stripAnsi(bar.view());
  // Neither part is cut: 39 cells, one space and 14 cells make 54 on a 20-cell bar, so the line
  // may be wider than the screen.
  EXPECT_EQ(line, "https://a-long-server.example · Default Ctrl+D to quit");
}

TEST(StatusBar, SessionIsRecordedNotShown) {
  auto bar = newStatusBar();
  bar.setWidth(50);
  const auto before = bar.view();
  bar.setSession("0123456789abcdef0123456789abcdef0123");
  // The 36-character id is cut to its first 8; a shorter one such as "abc" stays whole.
  EXPECT_EQ(bar.sessionID, "01234567");
  EXPECT_EQ(bar.view(), before);
  bar.setSession("abc");
  EXPECT_EQ(bar.sessionID, "abc");
}

TEST(Styles, PaletteGlyphsAndCommands) {
  // The escape sequences below are 24-bit colours, so the profile is set first.
  style::setColorProfile(style::ColorProfile::TrueColor);
  EXPECT_EQ(accentStyle.render("x"), "\x1b[38;2;108;142;191mx\x1b[0m");
  EXPECT_EQ(errorStyle.render("x"), "\x1b[1;38;2;255;85;85mx\x1b[0m");
  EXPECT_EQ(style::stripAnsi(agentMarker()), "◉");
  EXPECT_EQ(style::stripAnsi(promptMarker()), "❯ ");
  ASSERT_EQ(slashCommands().size(), 10u);
  EXPECT_EQ(slashCommands().front().command, "/help");
  EXPECT_EQ(slashCommands()[3].command, "/attach");
  EXPECT_EQ(slashCommands().back().description, "Exit Telvor CLI");
  EXPECT_EQ(commandsWithArgument(), (std::set<std::string>{"/attach"}));
}

}  // namespace
}  // namespace telvor::tui
