/*
 * Renders markdown documents to terminal text and checks the exact bytes, the line widths, the
 * handling of hostile or broken input and the cost of large or deeply nested text. Golden files
 * cover whole documents at three widths, and the other tests build small inputs for one rule each.
 * The last part compares StreamingMarkdown, which keeps finished blocks while a text grows, with a
 * full render by the same renderer. Colour depends on a profile shared by the process, which the
 * fixture restores around each test.
 */
#include "tui/markdown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "style/color.h"
#include "style/style.h"
#include "style/width.h"

namespace telvor::tui {
namespace {

// Binary mode keeps the bytes as they are, which an exact comparison needs. A file that cannot be
// opened reads as an empty string and raises no error.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string testdata(const std::string& name) {
  return std::string(TELVOR_SOURCE_DIR) + "/tests/tui/testdata/" + name;
}

class MarkdownTest : public ::testing::Test {
 protected:
  // Some tests switch to NoColor, so the profile is restored on both sides; otherwise the goldens
  // would depend on the order of the tests.
  void SetUp() override { style::setColorProfile(style::ColorProfile::TrueColor); }
  void TearDown() override { style::setColorProfile(style::ColorProfile::TrueColor); }
};

// Golden outputs: tests/tui/testdata/<doc>.<width>.golden. Run with TELVOR_UPDATE_GOLDEN=1 to
// rewrite them after an intended change (and read the diff).
struct GoldenCase {
  std::string doc;
  int width;
};

class MarkdownGolden : public MarkdownTest, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(MarkdownGolden, MatchesGolden) {
  const auto& c = GetParam();
  const std::string input = readFile(testdata(c.doc + ".md"));
  // A missing document reads as empty, and without this check an update run could write a golden
  // from nothing.
  ASSERT_FALSE(input.empty());
  const std::string got = newMarkdownRenderer(c.width)->render(input);
  const std::string goldenPath = testdata(c.doc + "." + std::to_string(c.width) + ".golden");
  if (std::getenv("TELVOR_UPDATE_GOLDEN") != nullptr) {
    // The temporary stream is closed at the end of this statement, so the comparison below already
    // reads the new file and an update run passes.
    std::ofstream(goldenPath, std::ios::binary) << got;
  }
  EXPECT_EQ(got, readFile(goldenPath)) << "golden " << goldenPath;
}

INSTANTIATE_TEST_SUITE_P(
    Docs, MarkdownGolden,
    ::testing::Values(GoldenCase{"readme", 40}, GoldenCase{"readme", 80}, GoldenCase{"readme", 120},
                      GoldenCase{"basics", 40}, GoldenCase{"basics", 80}, GoldenCase{"basics", 120},
                      GoldenCase{"edge", 40}, GoldenCase{"edge", 80}, GoldenCase{"edge", 120}),
    [](const auto& info) { return info.param.doc + std::to_string(info.param.width); });

TEST_F(MarkdownTest, WrapsParagraphsAtWidthMinusFour) {
  std::string para;
  for (int i = 0; i < 200; ++i) para += "word" + std::to_string(i % 10) + " ";
  for (int width : {80, 120}) {
    auto r = newMarkdownRenderer(width);
    EXPECT_EQ(r->wordWrap(), width - 4);
    const std::string out = r->render(para);
    int widest = 0;
    for (auto line : style::splitLines(out)) widest = std::max(widest, style::lineWidth(line));
    // At width 80 the limit is 76. Twelve five-letter words with their spaces take 12 * 5 + 11 =
    // 71 cells and a thirteenth would need 77, so the widest line falls between 70 and 76. The
    // lower bound catches wrapping that comes too early.
    EXPECT_LE(widest, width - 4) << width;
    EXPECT_GE(widest, width - 10) << width;
    // Exactly the wrap width fits on one line; one cell more wraps.
    const std::string fits = std::string(30, 'a') + " " + std::string(width - 4 - 31, 'b');
    // At width 80 the text is 30 + 1 + 45 = 76 cells. The added "c" makes 77, and the second word
    // moves to a line of its own.
    EXPECT_EQ(style::splitLines(r->render(fits)).size(), 2u);  // one line and the final newline
    EXPECT_EQ(style::splitLines(r->render(fits + "c")).size(), 3u);
  }
}

TEST_F(MarkdownTest, DocumentMarginIsZero) {
  const std::string out = newMarkdownRenderer(80)->render("Hello *world*");
  EXPECT_EQ(style::stripAnsi(out), "Hello world\n");
  // The raw output is checked here, so neither an indent nor an escape sequence may come before
  // the first word.
  EXPECT_EQ(out.rfind("Hello", 0), 0u);
}

TEST_F(MarkdownTest, NoColourProfileWritesNoColours) {
  style::setColorProfile(style::ColorProfile::NoColor);
  const std::string out = newMarkdownRenderer(80)->render(readFile(testdata("readme.md")));
  EXPECT_EQ(out.find("38;5"), std::string::npos);
  EXPECT_EQ(out.find("48;5"), std::string::npos);
  // Without this check, empty output would pass the two above.
  EXPECT_NE(out.find("docker build"), std::string::npos);
}

TEST_F(MarkdownTest, ReplyTextCannotInjectEscapes) {
  // The text tries to set the window title, clear the screen, change the colour inside a code span
  // and move the cursor inside a code block. The space after \x07 is needed: a hex escape takes
  // every hex digit that follows, so a "b" next to it would be read as part of the number.
  const std::string out = newMarkdownRenderer(80)->render(
      "a\x1b]0;pwned\x07 b\x1b[2J c `\x1b[31m` \n\n```\n\x1b[H\n```\n");
  // The only escape sequences are our own SGR ones.
  const std::string visible = style::stripAnsi(out);
  EXPECT_EQ(visible.find('\x1b'), std::string::npos);
  std::size_t pos = 0;
  while ((pos = out.find('\x1b', pos)) != std::string::npos) {
    const std::size_t n = style::escapeLength(out, pos);
    // An SGR sequence ends in "m", while the ones that clear the screen or move the cursor end in
    // other letters. Stepping over the whole sequence then leads to the next escape.
    EXPECT_EQ(out[pos + n - 1], 'm') << out.substr(pos, n);
    pos += n;
  }
  // Control characters are replaced by visible symbols and not dropped, so the reader can see that
  // they were there.
  EXPECT_NE(visible.find("␛]0;pwned␇"), std::string::npos);
}

TEST_F(MarkdownTest, InvalidUtf8IsReplaced) {
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8.
  const std::string out = newMarkdownRenderer(80)->render("bad \xff\xfe bytes");
  EXPECT_NE(out.find("\uFFFD"), std::string::npos);
}

// Right-to-left writing uses the bidirectional controls, so an answer's text keeps them; an
// address may not hold them, and shows them as U+FFFD so that it cannot show another address.
TEST_F(MarkdownTest, AnswersKeepBidirectionalControlsAndAddressesLoseThem) {
  const std::string visible = style::stripAnsi(newMarkdownRenderer(80)->render(
      "\u05e9\u05dc\u05d5\u05dd \u2067abc\u2069 \u202Bx\u202C `\u2066c\u2069` "
      "[site](https://a.example/\u202Emoc.elgoog) <https://b.example/\u2067x\u2069>\n\n"
      "```\n\u202Dcode\u202C\n```\n"));
  for (const char* kept : {"\u05e9\u05dc\u05d5\u05dd \u2067abc\u2069 \u202Bx\u202C",
                           "\u2066c\u2069", "\u202Dcode\u202C"}) {
    EXPECT_NE(visible.find(kept), std::string::npos) << kept << "\n" << visible;
  }
  EXPECT_NE(visible.find("site https://a.example/\uFFFDmoc.elgoog"), std::string::npos) << visible;
  EXPECT_NE(visible.find("elgoog https://b.example/\uFFFDx\uFFFD\n"), std::string::npos) << visible;
  // U+202E was put only into an address, so it may not be left anywhere.
  EXPECT_EQ(visible.find("\u202E"), std::string::npos) << visible;
}

TEST_F(MarkdownTest, TablesFitTheWidth) {
  std::string doc = "| a | b | c |\n|---|---|---|\n";
  for (int i = 0; i < 5; ++i)
    doc += "| some rather long cell text here | another long cell with words | third |\n";
  for (int width : {40, 80}) {
    const std::string out = newMarkdownRenderer(width)->render(doc);
    // The cells are far wider than either limit when set side by side, so the table has to shrink
    // its columns or wrap them to pass.
    for (auto line : style::splitLines(out)) EXPECT_LE(style::lineWidth(line), width - 4);
  }
}

TEST_F(MarkdownTest, TinyWidthsDoNotBreak) {
  // Wrapping takes four cells off the width, so these leave -9, -4, -3, 0, 1 and 2 cells for the
  // text.
  for (int width : {-5, 0, 1, 4, 5, 6}) {
    const std::string out = newMarkdownRenderer(width)->render(readFile(testdata("readme.md")));
    EXPECT_FALSE(out.empty()) << width;
  }
}

TEST_F(MarkdownTest, HundredKilobytesRenderQuickly) {
  const std::string doc = readFile(testdata("readme.md"));
  std::string big;
  while (big.size() < 100 * 1024) big += doc + "\n";
  auto r = newMarkdownRenderer(80);
  const auto t0 = std::chrono::steady_clock::now();
  const std::string out = r->render(big);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  // This rules out a render that is quick only because it drops text.
  EXPECT_GT(out.size(), big.size() / 2);
  EXPECT_LT(elapsed, std::chrono::seconds(1));  // generous; the benchmark holds the real figure
}

TEST_F(MarkdownTest, NestingBeyondTheLimitIsLaidOutFlat) {
  constexpr int kMax = MarkdownRenderer::kMaxDrawnNesting;
  style::setColorProfile(style::ColorProfile::NoColor);
  const MarkdownRenderer r(40);
  auto count = [](std::string_view s, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t pos = s.find(what); pos != std::string_view::npos; pos = s.find(what, pos + 1))
      ++n;
    return n;
  };
  // The depths lie just below, at and just above the limit, and one lies far beyond it. The number
  // of bars or bullets follows the depth up to kMax and then stays there.
  for (const int depth : {kMax - 1, kMax, kMax + 1, 2000}) {
    SCOPED_TRACE(depth);
    const std::string quoted = r.render(std::string(static_cast<std::size_t>(depth), '>') + " x\n");
    EXPECT_EQ(count(quoted, "│"), static_cast<std::size_t>(std::min(depth, kMax)));
    // Flattening may drop the bars, but the text inside must appear, and only once.
    EXPECT_EQ(count(quoted, "x"), 1u);
    std::string lists;
    // Each item is indented two more spaces than the one before, which puts it inside that item.
    // At depth 2000 the indents alone come to 2000 * 1999 = 3,998,000 bytes.
    for (int i = 0; i < depth; ++i)
      lists += std::string(static_cast<std::size_t>(2 * i), ' ') + "- a\n";
    EXPECT_EQ(count(r.render(lists), "•"), static_cast<std::size_t>(std::min(depth, kMax)));
  }
  // Deep quotes around a long word: the output grows with the text, not with its cube.
  const std::string deep = std::string(2000, '>') + " " + std::string(2000, 'w') + "\n";
  // If all 2000 bars were drawn, at three bytes each, and the word broke into lines of one letter,
  // the output would reach 2000 * 2000 * 3 = 12 MB.
  EXPECT_LT(r.render(deep).size(), 1'000'000u);
}

TEST_F(MarkdownTest, NestingAsDeepAsTheTextIsLongDoesNotExhaustTheStack) {
  style::setColorProfile(style::ColorProfile::NoColor);
  constexpr std::size_t kDepth = 100'000;
  auto repeat = [](std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const struct {
    const char* name;
    std::string doc;
  } cases[] = {
      {"quotes", std::string(kDepth, '>') + " x\n"},
      {"lists", repeat("- ", kDepth) + "x\n"},
      {"emphasis", std::string(kDepth, '*') + "x" + std::string(kDepth, '*') + "\n"},
      {"images", repeat("![a", kDepth) + "x" + repeat("](u)", kDepth) + "\n"},
      {"linkAroundImages", "[" + repeat("![a", kDepth) + "x" + repeat("](u)", kDepth) + "](v)\n"},
  };
  for (const auto& c : cases) {
    // Returning at all is the main result: a parser, a layout or a destructor that recursed once
    // per level would need 100,000 nested calls. Finding the "x" shows that the innermost text is
    // kept.
    const std::string out = MarkdownRenderer(80).render(c.doc);
    EXPECT_NE(out.find('x'), std::string::npos) << c.name;
  }
}

// Pieces whose meaning depends on what follows them: a paragraph that a table or a setext
// underline takes over, lists that continue across blank lines, fences with blank lines inside,
// lazy quote lines, HTML blocks, indented code, and reference definitions that reach back.
const char* const kTrickyPieces[] = {
    "Intro line\n| a | b |\n|---|:-:|\n| 1 | 2 |\n| 3 | 4 |\n",
    "Title text\nmore title\n===\n",
    "- one\n- two\n\n  still two\n\n- three\n",
    "1. first\n2. second\n\n\n3. third\n",
    "```python\ndef f():\n\n    return 1\n```\n",
    "> quoted\nlazy line\n\n> again\n",
    "<div>\nhtml *not* markdown\n\n</div>\n",
    "    indented code\n\n    after a blank\n",
    "Use [the guide][g] and [docs].\n",
    "## Heading with `code` and **bold**\n",
    "Paragraph with a very long line of words that wraps at the renderer's width more than "
    "once so the wrapping of kept blocks is exercised too.\n",
    "***\n",
    "- [x] done\n- [ ] open\n",
};

std::string trickyDocument(bool withReferences, int rounds = 6) {
  std::string doc;
  for (int round = 0; round < rounds; ++round) {
    for (const char* piece : kTrickyPieces) {
      doc += piece;
      // Even rounds put a blank line after each piece and odd rounds do not, so each piece is
      // tried both ways against its neighbour.
      doc += round % 2 == 0 ? "\n" : "";  // sometimes blocks follow without a blank line
    }
  }
  // The definitions come last, so they turn brackets rendered long before into links.
  if (withReferences) doc += "\n[g]: https://example.com/guide\n[docs]: https://example.com\n";
  return doc;
}

TEST_F(MarkdownTest, StreamingRenderEqualsFullRenderAtEveryStep) {
  struct Case {
    std::string name;
    std::string doc;
    std::size_t chunk;
    std::size_t threshold;
  };
  std::string readme = readFile(testdata("readme.md"));
  // The odd chunk sizes cut the text in the middle of words, markers and fences. A threshold of 0
  // is used for all but the last case, which takes the default and a document twice as long.
  std::vector<Case> cases{
      {"tricky-byte-steps", trickyDocument(false, 2), 3, 0},
      {"tricky-small-steps", trickyDocument(false), 37, 0},
      {"tricky-large-steps", trickyDocument(false), 500, 0},
      {"references", trickyDocument(true), 211, 0},
      {"readme", readme + "\n" + readme, 97, 0},
      {"edge", readFile(testdata("edge.md")), 41, 0},
      {"default-threshold", trickyDocument(false) + trickyDocument(false), 2048,
       StreamingMarkdown::kKeepThreshold},
  };
  for (const auto& c : cases) {
    for (int width : {40, 80}) {
      auto renderer = newMarkdownRenderer(width);
      StreamingMarkdown stream(renderer, c.threshold);
      std::size_t steps = 0;
      // The loop runs one chunk past the end and substr cuts the excess, so the whole document is
      // compared too. With 100 bytes and a chunk of 37 the ends are 0, 37, 74 and 111, and the
      // last one gives all 100.
      for (std::size_t end = 0; end < c.doc.size() + c.chunk; end += c.chunk) {
        const std::string_view text = std::string_view(c.doc).substr(0, end);
        ASSERT_EQ(stream.render(text), renderer->render(text))
            << c.name << " width " << width << " after " << text.size() << " bytes";
        ++steps;
      }
      // The references case is left out because its final definitions change earlier blocks, so
      // little may be kept there.
      if (c.name != "references") {
        EXPECT_GT(stream.keptBytes(), c.doc.size() / 2) << c.name << ": nothing was kept";
      }
    }
  }
}

TEST_F(MarkdownTest, StreamingRenderRendersOnlyTheUnfinishedEnd) {
  std::string doc;
  while (doc.size() < 128 * 1024) doc += trickyDocument(false);
  auto renderer = newMarkdownRenderer(80);
  StreamingMarkdown stream(renderer);
  std::size_t renderedBytes = 0;
  std::size_t maxTail = 0;
  for (std::size_t end = 2048; end <= doc.size(); end += 2048) {
    // This is read before the render, so it counts what the previous steps left undone plus the
    // new 2048 bytes, which is the part this step has to parse.
    const std::size_t tail = end - stream.keptBytes();
    renderedBytes += tail;
    maxTail = std::max(maxTail, tail);
    (void)stream.render(std::string_view(doc).substr(0, end));
  }
  // A full render each time would parse about 4 MB; the kept blocks leave only the end.
  EXPECT_LT(renderedBytes, 1024u * 1024);
  // The total alone could hide one very long step, so the longest is limited as well.
  EXPECT_LT(maxTail, 64u * 1024);
  // Text that does not extend the kept source starts over and is still right.
  EXPECT_EQ(stream.render("# other"), renderer->render("# other"));
  // The old blocks must be forgotten, or they would be taken as the start of the new text.
  EXPECT_EQ(stream.keptBytes(), 0u);
}

}  // namespace
}  // namespace telvor::tui
