#include "tui/viewport.h"

#include <gtest/gtest.h>

#include <functional>

#include "style/style.h"
#include "style/width.h"
#include "support/plain.h"
#include "tui/styles.h"

namespace telvor::tui {
namespace {

using testing::plainLines;

// A viewport whose clock is stepped by hand.
struct Clocked {
  std::shared_ptr<viewport> vp = newViewport(true);
  viewport::Clock::time_point t = viewport::Clock::now();
  Clocked() {
    vp->reply.now = [this] { return t; };
  }
  void advance(int ms) { t += std::chrono::milliseconds(ms); }
};

TEST(Viewport, UserMessageAndAwaitedReply) {
  auto vp = newViewport(true);
  vp->addUserMessage("hello");
  // The rendering starts with a newline, so one short message counts as two lines, the first of
  // them blank.
  EXPECT_EQ(vp->totalLines(), 2);
  EXPECT_EQ(vp->entries[0].rendered, "\n" + dimStyle.render("❯ ") + "hello");
  vp->startAgent();
  const auto lines = plainLines(vp->view(4));
  // Two lines of user message, the blank spacer and the reply mark fill the four rows exactly.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "❯ hello");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "◉ ");
}

TEST(Viewport, StartThenFinishWithoutTextRestoresEntries) {
  auto vp = newViewport(true);
  vp->addInfo("x");
  // A reply without text must leave no trace, so the entry count is taken before startAgent and
  // compared after finishAgent.
  const auto before = vp->entries.size();
  vp->startAgent();
  vp->finishAgent();
  EXPECT_EQ(vp->entries.size(), before);
  EXPECT_FALSE(vp->streaming);
}

TEST(Viewport, ProgressiveRenderingIsThrottled) {
  Clocked c;
  auto& vp = *c.vp;
  vp.startAgent();
  vp.appendToken("**a**");
  EXPECT_EQ(style::stripAnsi(vp.streamingContent()), "◉ a");  // first text renders at once
  c.advance(50);
  vp.appendToken(" b");
  EXPECT_EQ(style::stripAnsi(vp.streamingContent()), "◉ a");  // within 100 ms: not shown
  // 50 + 60 = 110 ms have now passed since the first rendering, so the next token triggers
  // another, which also brings in the held back " b".
  c.advance(60);
  vp.appendToken(" c");
  EXPECT_EQ(style::stripAnsi(vp.streamingContent()), "◉ a b c");
  vp.finishAgent();
  ASSERT_EQ(vp.entries.back().kind, entryKind::entryAgent);
  // The entry keeps the Markdown source beside its rendering, because a later change of width has
  // to render it again.
  EXPECT_EQ(vp.entries.back().content, "**a** b c");
  EXPECT_EQ(style::stripAnsi(vp.entries.back().rendered), "◉ a b c");
}

TEST(Viewport, RawStreamingShowsEveryToken) {
  auto vp = newViewport(false);
  vp->startAgent();
  vp->appendToken("**a**\nline");
  // With rendering off, the asterisks stay and the token shows without any wait; the second line
  // is indented by two columns to align under the mark.
  EXPECT_EQ(style::stripAnsi(vp->streamingContent()), "◉ **a**\n  line");
  EXPECT_EQ(vp->totalLines(), 3);  // spacer + two lines
}

TEST(Viewport, AgentContentTrimsBlankLines) {
  auto vp = newViewport(true);
  // Without a renderer the text passes through unformatted, which leaves only the trimming and the
  // indent to check.
  vp->renderer = nullptr;
  EXPECT_EQ(style::stripAnsi(vp->renderAgentContent("\n\nfirst\nsecond\n\n")), "◉ first\n  second");
  EXPECT_EQ(style::stripAnsi(vp->renderAgentContent("")), "◉ ");
}

TEST(Viewport, NoticesAndSources) {
  auto vp = newViewport(true);
  vp->addError("boom");
  EXPECT_EQ(vp->entries[0].rendered, errorStyle.render("● Error: ") + "boom");
  // The citations arrive as 3, 1, 2 and must be listed by number.
  vp->addCitations({{3, "c"}, {1, "a"}, {2, "b"}});
  EXPECT_EQ(vp->entries[1].content, "Sources (3): [1] a  [2] b  [3] c");
  // Two entries exist, but the sources entry takes up no line until showSources is set.
  EXPECT_EQ(vp->totalLines(), 1);
  vp->showSources = true;
  EXPECT_EQ(vp->totalLines(), 2);
  // An empty citation list must not add an entry.
  vp->addCitations({});
  EXPECT_EQ(vp->entries.size(), 2u);
}

TEST(Viewport, ViewWindowAndScrolling) {
  auto vp = newViewport(true);
  for (int i = 1; i <= 4; ++i) vp->addInfo(std::to_string(i));
  auto lines = plainLines(vp->view(10));
  ASSERT_EQ(lines.size(), 10u);
  // Four lines in ten rows leave six blank rows, and they come first: short content sits at the
  // bottom.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(i)], "");
  EXPECT_EQ(lines[9], "● 4");

  vp->clearAll();
  for (int i = 1; i <= 25; ++i) vp->addInfo(std::to_string(i));
  vp->scrollOffset = 100;
  lines = plainLines(vp->view(10));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "● 1");
  EXPECT_EQ(lines[9], "● 10");

  vp->clearAll();
  for (int i = 1; i <= 12; ++i) vp->addInfo(std::to_string(i));
  // Only 12 - 10 = 2 lines are hidden, so scrolling up by 3 stops at 2, and scrolling down by 5
  // stops at 0.
  vp->scrollUp(3, 10);
  EXPECT_EQ(vp->scrollOffset, 2);
  vp->scrollDown(5);
  EXPECT_EQ(vp->scrollOffset, 0);
}

// A width change lays out replies, user messages and notices again; the splash keeps the
// rendering it was made with.
TEST(Viewport, SetWidthLaysOutEverythingButTheSplash) {
  auto vp = newViewport(true);
  vp->addSplash(10);
  vp->addUserMessage(std::string(100, 'u'));
  vp->addInfo("Searching: " + std::string(100, 's'));
  vp->startAgent();
  std::string words;
  for (int i = 0; i < 40; ++i) words += "word ";
  vp->appendToken(words);
  vp->finishAgent();
  std::vector<std::string> at80;
  for (const auto& e : vp->entries) at80.push_back(e.rendered);
  vp->setWidth(40);
  EXPECT_EQ(vp->entries[0].rendered, at80[0]);
  for (std::size_t i = 1; i < vp->entries.size(); ++i) {
    if (vp->entries[i].rendered.empty()) continue;  // the spacer
    EXPECT_NE(vp->entries[i].rendered, at80[i]) << i;
    EXPECT_LE(style::stringWidth(vp->entries[i].rendered), 40) << i;
  }
  vp->setWidth(80);
  for (std::size_t i = 0; i < vp->entries.size(); ++i) EXPECT_EQ(vp->entries[i].rendered, at80[i]);
}

// User messages and notices wrap at the transcript width: a long line breaks at spaces (inside a
// word only when the word alone is too wide), its continuation indented under the text after the
// marker; line breaks of the text stay; totalLines counts the wrapped lines.
TEST(Viewport, UserMessagesAndNoticesWrapAtTheWidth) {
  struct Case {
    const char* what;
    std::function<void(viewport&)> add;
    std::int64_t width;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"user",
       [](viewport& v) { v.addUserMessage("one two three four"); },
       12,
       {"", "❯ one two", "  three four"}},
      {"user fits",
       [](viewport& v) { v.addUserMessage("one two three"); },
       15,
       {"", "❯ one two three"}},
      {"info",
       [](viewport& v) { v.addInfo("Searching: \"alpha\", \"beta\""); },
       16,
       {"● Searching:", "  \"alpha\",", "  \"beta\""}},
      {"long word", [](viewport& v) { v.addInfo("abcdefghij"); }, 8, {"● abcdef", "  ghij"}},
      {"wide", [](viewport& v) { v.addWarning("日本語 日本語"); }, 8, {"● 日本語", "  日本語"}},
      {"error",
       [](viewport& v) { v.addError("disk full on /var"); },
       14,
       {"● Error: disk", "  full on /var"}},
      {"lines stay",
       [](viewport& v) { v.addInfo("Title\n\n  a b c d e f"); },
       9,
       {"● Title", "", "  a b c", "  d e f"}},
      {"sources",
       [](viewport& v) {
         v.showSources = true;
         v.addCitations({{1, "doc-a"}, {2, "doc-b"}});
       },
       16,
       {"● Sources (2):", "  [1] doc-a  [2]", "  doc-b"}},
  };
  for (const auto& c : cases) {
    auto vp = newViewport(true);
    vp->setWidth(c.width);
    c.add(*vp);
    EXPECT_EQ(plainLines(vp->entries.back().rendered), c.lines) << c.what;
    EXPECT_EQ(vp->totalLines(), static_cast<std::int64_t>(c.lines.size())) << c.what;
    for (const auto& l : plainLines(vp->view(vp->totalLines())))
      EXPECT_LE(style::lineWidth(l), c.width) << c.what;
  }
  // The error's prefix alone is red and bold, on its first line.
  auto vp = newViewport(true);
  vp->setWidth(14);
  vp->addError("disk full on /var");
  EXPECT_EQ(vp->entries.back().rendered, errorStyle.render("● Error: ") + "disk\n  full on /var");
  vp->setWidth(80);
  EXPECT_EQ(vp->entries.back().rendered, errorStyle.render("● Error: ") + "disk full on /var");
}

// The progressive rendering keeps the finished blocks of a long reply between frames; what it
// shows is always the full rendering of the text it saw, and the finished entry is the full
// rendering of the whole reply at the width in force when it ends.
TEST(Viewport, ProgressiveRenderingMatchesAFullRender) {
  Clocked c;
  auto& vp = *c.vp;
  vp.startAgent();
  std::string block;
  for (int i = 0; i < 3; ++i) block += "Some **bold** words and `code` in a paragraph that wraps. ";
  block += "\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n- item\n- item\n\n";
  std::string reply;
  int rendered = 0;
  for (int i = 0; i < 120; ++i) {
    c.advance(20);
    reply += block;
    vp.appendToken(block);
    if (vp.reply.lastRenderLen == static_cast<std::int64_t>(vp.reply.streamBuf.size())) {
      ASSERT_EQ(vp.reply.streamRendered, vp.renderAgentContent(vp.reply.streamBuf))
          << "after " << i;
      ++rendered;
    }
    if (i == 60) vp.setWidth(50);  // a resize while the reply streams
  }
  EXPECT_GT(rendered, 20);
  vp.finishAgent();
  EXPECT_EQ(vp.entries.back().content, reply);
  EXPECT_EQ(vp.entries.back().rendered, vp.renderAgentContent(reply));
  EXPECT_LE(style::stringWidth(vp.entries.back().rendered), 50);
}

TEST(Viewport, FinishedRepliesRenderOncePerWidth) {
  auto vp = newViewport(true);
  vp->startAgent();
  vp->appendToken("# Title\n\nbody");
  vp->finishAgent();  // the first (and only) progressive rendering is the finished one
  EXPECT_EQ(vp->renderer->renders(), 1u);
  vp->setWidth(80);  // the same width: nothing to render again
  EXPECT_EQ(vp->renderer->renders(), 1u);
  vp->setWidth(60);
  EXPECT_EQ(vp->renderer->renders(), 1u);  // a new renderer for the new width, used once
  // Calling renderAgentContent may render again, so it comes after the counts have been checked.
  EXPECT_EQ(vp->entries.back().rendered, vp->renderAgentContent("# Title\n\nbody"));
}

}  // namespace
}  // namespace telvor::tui
