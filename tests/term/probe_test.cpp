// The start-up probe: its queries, its reading of the terminal's answers (split anywhere, with
// keys typed in between), and the widths it derives from answers as real terminals give them.

#include "term/probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "style/width.h"
#include "term/renderer.h"
#include "term/vterm.h"

namespace telvor::term {
namespace {

using testing::VTerm;

std::string cpr(int row, int column) {
  return fmt::format("\x1b[{};{}R", row, column);
}

constexpr std::string_view kDa1 = "\x1b[?64;1;2;6;9;15;18;21;22c";

// The answers of one terminal to the six cluster probes (cells taken, in the order asked: plain
// emoji, skin-tone sequence, ZWJ family, flag, VS16, ambiguous), its background and device
// attributes replies, and what the traits must say about other clusters of each class. The
// answers are those of the Debian 12 packages under Xvfb (xterm 379, kitty 0.26.5, rxvt-unicode
// 9.30, st 0.9, alacritty 0.11, tmux 3.3a), byte for byte.
struct Terminal {
  const char* name;
  std::vector<int> cells;  // empty: no cursor reports at all
  std::string osc11;       // the whole reply, or empty
  std::string da1;
  bool ambiguousWide;
  std::optional<style::Rgb> background;
  std::vector<std::pair<std::string, int>> widths;  // cluster, cells drawn
  bool asCounted = false;                           // no width function at all
};

std::vector<Terminal> terminals() {
  const std::string xtermDa1 = "\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c";
  return {
      {"xterm",
       {2, 4, 6, 2, 1, 1},
       "\x1b]11;rgb:ffff/ffff/ffff\x1b\\",
       xtermDa1,
       false,
       style::Rgb{255, 255, 255},
       {{"👍🏽", 4},
        {"👋🏻", 4},
        {"👨‍👩‍👧", 6},
        {"👩‍💻", 4},
        {"🇩🇪", 2},
        {"🇫🇷", 2},
        {"⚠️", 1},
        {"✔️", 1},
        {"❤️", 1},
        {"─", 1},
        {"·", 1},
        {"日", 2},
        {"é", 1},
        {"🙂", 2}}},
      // It draws the joiners of a ZWJ sequence one cell wide.
      {"xterm -cjk_width",
       {2, 4, 8, 2, 1, 2},
       "\x1b]11;rgb:0000/0000/0000\x1b\\",
       xtermDa1,
       true,
       style::Rgb{0, 0, 0},
       {{"👍🏽", 4},
        {"👨‍👩‍👧", 8},
        {"👩‍💻", 5},
        {"⚠️", 1},
        {"─", 2},
        {"·", 2},
        {"●", 2},
        {"…", 2},
        {"│", 2},
        {"日", 2},
        {"é", 2},
        {"a\xcc\x81", 1}}},
      // Skin tones and VS16 as counted, ZWJ sequences taken apart.
      {"kitty",
       {2, 2, 6, 2, 2, 1},
       "\x1b]11;rgb:0000/0000/0000\x1b\\",
       "\x1b[?62;c",
       false,
       style::Rgb{0, 0, 0},
       {{"👍🏽", 2},
        {"👋🏻", 2},
        {"👨‍👩‍👧", 6},
        {"👩‍💻", 4},
        {"⚠️", 2},
        {"✔️", 2},
        {"─", 1}}},
      // No background reply.
      {"urxvt",
       {2, 4, 6, 2, 1, 1},
       "",
       "\x1b[?1;2c",
       false,
       std::nullopt,
       {{"👍🏽", 4}, {"👨‍👩‍👧", 6}, {"⚠️", 1}}},
      // The background ended by BEL.
      {"st",
       {2, 4, 6, 2, 1, 1},
       "\x1b]11;rgb:0000/0000/0000\x07",
       "\x1b[?6c",
       false,
       style::Rgb{0, 0, 0},
       {{"👍🏽", 4}, {"⚠️", 1}}},
      {"alacritty",
       {2, 4, 6, 2, 1, 1},
       "\x1b]11;rgb:1d1d/1f1f/2121\x1b\\",
       "\x1b[?6c",
       false,
       style::Rgb{29, 31, 33},
       {{"👍🏽", 4}, {"⚠️", 1}}},
      // ZWJ sequences as counted, skin tones taken apart; no background reply.
      {"tmux",
       {2, 4, 2, 2, 1, 1},
       "",
       "\x1b[?1;2c",
       false,
       std::nullopt,
       {{"👍🏽", 4}, {"👨‍👩‍👧", 2}, {"👩‍💻", 2}, {"⚠️", 1}}},
      // Terminals that measure everything as the width library counts it.
      {"a terminal that clusters everything",
       {2, 2, 2, 2, 2, 1},
       "\x1b]11;rgb:1c1c/1c1c/1c1c\x1b\\",
       std::string(kDa1),
       false,
       style::Rgb{28, 28, 28},
       {{"👍🏽", 2}, {"👨‍👩‍👧", 2}, {"⚠️", 2}, {"─", 1}},
       true},
      {"a terminal that answers only DA1",
       {},
       "",
       std::string(kDa1),
       false,
       std::nullopt,
       {{"👍🏽", 2}},
       true},
      {"one with emoji one cell wide (an old width table)",
       {1, 2, 3, 2, 1, 1},
       "\x1b]11;rgb:f/f/f\x07",
       std::string(kDa1),
       false,
       style::Rgb{255, 255, 255},
       {{"🙂", 1}, {"👍🏽", 2}, {"👩‍💻", 2}, {"⚠️", 1}, {"日", 2}}},
  };
}

// The answers of `t` as one byte string, with keys typed before, between and after them.
std::string answers(const Terminal& t, int rows) {
  std::string out = "a";
  for (std::size_t i = 0; i < t.cells.size(); ++i) {
    out += cpr(rows, 1 + t.cells[i]);
    if (i == 2) out += "\x1b[A";  // Up, typed meanwhile
  }
  if (t.cells.size() <= 2) out += "\x1b[A";
  out += "b";
  out += t.osc11;
  out += "\x1b";  // a lone Esc just before the last answer
  out += t.da1;
  out += "c";
  return out;
}

constexpr std::string_view kTyped = "a\x1b[Ab\x1b";

TEST(TerminalProbe, ReadsAnswersSplitAtEveryByteAndPassesKeysOnInOrder) {
  constexpr WindowSize kSize{80, 24};
  for (const Terminal& t : terminals()) {
    const std::string all = answers(t, kSize.height);
    for (std::size_t cut = 0; cut <= all.size(); ++cut) {
      SCOPED_TRACE(fmt::format("{}, cut at {}", t.name, cut));
      TerminalProbe probe;
      probe.queries(kSize, true);
      const auto first = probe.feed(std::string_view(all).substr(0, cut));
      const auto second = probe.feed(std::string_view(all).substr(cut));
      EXPECT_NE(first.complete, second.complete);
      EXPECT_TRUE(probe.complete());
      const std::string typed = first.input + second.input;
      EXPECT_EQ(typed, std::string(kTyped) + "c");
      EXPECT_EQ(probe.background(), t.background);
      EXPECT_EQ(probe.traits().ambiguousWide, t.ambiguousWide);
    }
    // One byte at a time.
    TerminalProbe probe;
    probe.queries(kSize, true);
    std::string typed;
    for (char c : all) typed += probe.feed(std::string_view(&c, 1)).input;
    EXPECT_EQ(typed, std::string(kTyped) + "c") << t.name;
    EXPECT_TRUE(probe.complete()) << t.name;
  }
}

TEST(TerminalProbe, TraitsFollowWhatTheTerminalDrew) {
  for (const Terminal& t : terminals()) {
    SCOPED_TRACE(t.name);
    TerminalProbe probe;
    probe.queries({100, 30}, false);
    const auto fed = probe.feed(answers(t, 7));
    ASSERT_TRUE(fed.complete);
    const TerminalTraits traits = probe.traits();
    EXPECT_EQ(traits.ambiguousWide, t.ambiguousWide);
    EXPECT_EQ(traits.background, t.background);
    EXPECT_EQ(!traits.clusterWidth, t.asCounted);
    for (const auto& [cluster, cells] : t.widths) {
      EXPECT_EQ(style::lineWidth(cluster, traits.clusterWidth), cells) << cluster;
    }
  }
}

TEST(TerminalProbe, NoAnswerAtAllLeavesEveryWidthAsCounted) {
  TerminalProbe probe;
  probe.queries({80, 24}, true);
  EXPECT_EQ(probe.feed("hello").input, "hello");
  probe.expire();
  const TerminalTraits traits = probe.traits();
  EXPECT_FALSE(traits.clusterWidth);
  EXPECT_FALSE(traits.ambiguousWide);
  EXPECT_FALSE(traits.background);
  EXPECT_FALSE(probe.complete());
}

TEST(TerminalProbe, LateAnswersAreSwallowedUntilDA1sThenKeysPassAgain) {
  TerminalProbe probe;
  probe.queries({80, 24}, true);
  EXPECT_EQ(probe.feed(cpr(24, 3)).input, "");  // the first answer, in time
  probe.expire();
  // The rest come late, one of them reading like Shift+F3, another split after its row.
  EXPECT_EQ(probe.feed("x" + cpr(1, 2) + "y\x1b[24;").input, "xy");
  EXPECT_FALSE(probe.pending());  // held until settled, not given back after a time-out
  EXPECT_EQ(probe.flush(), "");
  EXPECT_EQ(probe.feed("7R\x1b]11;rgb:0/0/0\x07z").input, "z");
  const auto last = probe.feed(std::string(kDa1) + cpr(1, 2) + "w");
  EXPECT_TRUE(last.complete);
  EXPECT_EQ(last.input, cpr(1, 2) + "w");  // after DA1's answer, Shift+F3 is a key again
  EXPECT_EQ(probe.feed(cpr(1, 2)).input, cpr(1, 2));
  // Only the answer in time was measured.
  EXPECT_EQ(probe.measured(ClusterClass::Emoji), 2);
  EXPECT_EQ(probe.measured(ClusterClass::ModifierSequence), 0);
  EXPECT_FALSE(probe.background());
}

TEST(TerminalProbe, ALoneEscIsHeldUntilTheCallersTimeOut) {
  TerminalProbe probe;
  probe.queries({80, 24}, true);
  EXPECT_EQ(probe.feed("\x1b").input, "");
  EXPECT_TRUE(probe.pending());
  EXPECT_EQ(probe.flush(), "\x1b");
  EXPECT_FALSE(probe.pending());
  // Sequences that are no answer go on whole: keys, a mouse report, a paste, Alt+letter.
  for (const std::string keys : {"\x1b[3~", "\x1b[1;5C", "\x1b[<0;3;4M", "\x1b[200~pasted\x1b[201~",
                                 "\x1b"
                                 "b",
                                 "\x1b\x1b[A", "\x1b]12;x\x07", "\x1bOP"}) {
    EXPECT_EQ(probe.feed(keys).input, keys) << keys;
  }
}

TEST(TerminalProbe, QueriesEndWithDA1AndKeepTheCursor) {
  struct Case {
    WindowSize size;
    bool alt;
    std::string_view row;  // how each probe reaches its row; empty: no cluster probes
  };
  const Case cases[] = {
      {{80, 24}, true, "\x1b[24;1H"}, {{80, 24}, false, "\r"},
      {{11, 24}, true, ""},  // too narrow for the family drawn code point by code point
      {{12, 3}, true, "\x1b[3;1H"},   {{0, 0}, true, ""},  // size unknown
  };
  for (const auto& c : cases) {
    TerminalProbe probe;
    const std::string q = probe.queries(c.size, c.alt);
    SCOPED_TRACE(q);
    EXPECT_TRUE(
        q.starts_with("\x1b"
                      "7"));
    EXPECT_TRUE(
        q.ends_with("\x1b]11;?\x1b\\\x1b[c\x1b"
                    "8"));
    std::size_t reports = 0;
    for (std::size_t at = q.find("\x1b[6n"); at != std::string::npos;
         at = q.find("\x1b[6n", at + 1))
      ++reports;
    EXPECT_EQ(reports, c.row.empty() ? 0u : 6u);
    if (!c.row.empty()) {
      EXPECT_NE(q.find(std::string(c.row) + "\x1b[2K👨‍👩‍👧\x1b[6n"), std::string::npos);
    }
  }
}

TEST(TerminalProbe, ColourReplies) {
  const struct {
    std::string_view payload;
    std::optional<style::Rgb> rgb;
  } cases[] = {
      {"rgb:ffff/ffff/ffff", style::Rgb{255, 255, 255}},
      {"rgb:0000/8080/ffff", style::Rgb{0, 128, 255}},
      {"rgb:ff/80/00", style::Rgb{255, 128, 0}},
      {"rgb:f/8/0", style::Rgb{255, 136, 0}},
      {"rgb:fff/000/800", style::Rgb{255, 0, 128}},
      {"rgba:0000/0000/0000/ffff", style::Rgb{0, 0, 0}},
      {"rgb:FfFf/0/0", style::Rgb{255, 0, 0}},
      {"rgb:ff/ff", std::nullopt},
      {"rgb:ff/ff/ff/ff", std::nullopt},
      {"rgb:fffff/0/0", std::nullopt},
      {"rgb:gg/00/00", std::nullopt},
      {"rgb://", std::nullopt},
      {"#ffffff", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseColorReply(c.payload), c.rgb) << c.payload;
}

TEST(TerminalProbe, ClassesOfClusters) {
  const struct {
    std::string_view cluster;
    ClusterClass cls;
  } cases[] = {
      {"🙂", ClusterClass::Emoji},
      {"👍🏽", ClusterClass::ModifierSequence},
      {"👨‍👩‍👧", ClusterClass::ZwjSequence},
      {"👩🏽‍💻", ClusterClass::ZwjSequence},
      {"🇩🇪", ClusterClass::Flag},
      {"⚠️", ClusterClass::Vs16Sequence},
      {"✔️", ClusterClass::Vs16Sequence},
      {"─", ClusterClass::Ambiguous},
      {"·", ClusterClass::Ambiguous},
      {"●", ClusterClass::Ambiguous},
      {"…", ClusterClass::Ambiguous},
      {"é", ClusterClass::Ambiguous},  // Latin-1 has ambiguous letters too
      {"ñ", ClusterClass::Plain},
      {"e\xcc\x81", ClusterClass::Plain},
      {"日", ClusterClass::Plain},
      {"❯", ClusterClass::Plain},
      {"⚠", ClusterClass::Plain},
      {"a", ClusterClass::Plain},
      {"", ClusterClass::Plain},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyCluster(c.cluster), c.cls) << c.cluster;
}

// libvterm answers cursor reports and DA1 (not OSC 11): the probe, played on it on the alternate
// screen and inline, leaves nothing drawn and the cursor where it was, and the widths it derives
// are libvterm's own.
TEST(TerminalProbeOnVTerm, LeavesNothingDrawnAndMeasuresAsItDraws) {
  for (const bool alt : {true, false}) {
    SCOPED_TRACE(alt ? "alternate screen" : "inline");
    VTerm vt(40, 10);
    Renderer r;
    r.setSize(40, 10);
    vt.write(r.start());
    if (alt) {
      vt.write(r.enterAltScreen());
      vt.write(r.frame(""));
      vt.write("\x1b[4;7H");
    } else {
      vt.write("$ telvor-cli chat\r\nsome output\r\n");
    }
    const std::vector<std::string> before = vt.rows();
    const int row = vt.cursorRow(), column = vt.cursorColumn();

    TerminalProbe probe;
    vt.write(probe.queries({40, 10}, alt));
    EXPECT_EQ(vt.rows(), before);
    EXPECT_EQ(vt.cursorRow(), row);
    EXPECT_EQ(vt.cursorColumn(), column);
    const auto fed = probe.feed(vt.takeOutput());
    EXPECT_TRUE(fed.complete);
    EXPECT_EQ(fed.input, "");

    const TerminalTraits traits = probe.traits();
    for (const std::string_view cluster :
         {"🙂", "👍🏽", "👋🏻", "👨‍👩‍👧", "👩‍💻", "🇩🇪", "⚠️",
          "✔️", "─", "·", "日", "ñ"}) {
      VTerm alone(20, 1);
      alone.write(cluster);
      EXPECT_EQ(style::lineWidth(cluster, traits.clusterWidth), alone.cursorColumn()) << cluster;
    }
    EXPECT_FALSE(traits.ambiguousWide);
    EXPECT_FALSE(traits.background);
  }
}

}  // namespace
}  // namespace telvor::term
