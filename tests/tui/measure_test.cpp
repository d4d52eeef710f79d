// Layout as the terminal draws it: tables, wrapped messages, the picker and the status bar
// measured with the program's cluster widths, on a terminal that disagrees with the library.
#include <gtest/gtest.h>

#include <set>

#include "style/color.h"
#include "style/style.h"
#include "style/width.h"
#include "tui/look.h"
#include "tui/markdown.h"
#include "tui/picker.h"
#include "tui/statusbar.h"
#include "tui/viewport.h"

namespace telvor::tui {
namespace {

class MeasureTest : public ::testing::Test {
 protected:
  void SetUp() override { style::setColorProfile(style::ColorProfile::TrueColor); }
  void TearDown() override { style::setColorProfile(style::ColorProfile::TrueColor); }
};

// The library counts each of these two cells. This terminal draws the skin-toned thumb as two
// emoji, the family as three, the flag as two letters, and ignores VS16 (⚠️, ✔️ one cell).
int drawn(std::string_view cluster, int counted) {
  if (cluster == "👍🏽") return 4;
  if (cluster == "👨‍👩‍👧") return 6;
  if (cluster == "🇩🇪") return 2;
  if (cluster == "⚠️" || cluster == "✔️") return 1;
  return counted;
}
const style::ClusterWidth kDrawn = drawn;

// The cells, as drawn, at which the table's column separators stand on `line`.
std::vector<int> separatorColumns(std::string_view line) {
  static const std::set<std::string_view> separators{"│", "┌", "┬", "┐", "├",
                                                     "┼", "┤", "└", "┴", "┘"};
  std::vector<int> at;
  int col = 0;
  style::forEachCluster(line, [&](std::string_view cluster, int counted) {
    if (counted < 0) return true;
    if (separators.count(cluster)) at.push_back(col);
    col += style::drawnWidth(kDrawn, cluster, counted);
    return true;
  });
  return at;
}

const char* kEmojiTable =
    "| sign | meaning | note |\n"
    "|------|:-------:|-----:|\n"
    "| 👍🏽 | approve | ok |\n"
    "| 👨‍👩‍👧 | the family of three | 👍🏽👍🏽 |\n"
    "| 🇩🇪 | Germany | flag 🇩🇪 |\n"
    "| ⚠️ | warning | ⚠️⚠️⚠️ |\n"
    "| ✔️ | done | ✔️ |\n";

TEST_F(MeasureTest, TablesLineUpAsTheTerminalDrawsTheirEmoji) {
  for (int wrapAt : {76, 40, 24}) {
    const MarkdownRenderer renderer(wrapAt, darkMarkdownStyle(), kDrawn);
    const std::string out = renderer.render(kEmojiTable);
    std::vector<std::string_view> lines;
    for (auto l : style::splitLines(out)) {
      if (!l.empty()) lines.push_back(l);
    }
    ASSERT_GE(lines.size(), 9u) << out;
    const int width = style::lineWidth(lines[0], kDrawn);
    const std::vector<int> columns = separatorColumns(lines[0]);
    ASSERT_EQ(columns.size(), 4u) << lines[0];
    for (auto line : lines) {
      EXPECT_EQ(style::lineWidth(line, kDrawn), width) << wrapAt << ": " << line;
      EXPECT_EQ(separatorColumns(line), columns) << wrapAt << ": " << line;
    }
    if (wrapAt <= 40) {
      EXPECT_LE(width, wrapAt) << out;
    }
  }
  // The same table measured by the library's count is ragged on this terminal: the case tells
  // the two apart.
  const std::string counted = MarkdownRenderer(76).render(kEmojiTable);
  std::set<int> widths;
  for (auto l : style::splitLines(counted)) {
    if (!l.empty()) widths.insert(style::lineWidth(l, kDrawn));
  }
  EXPECT_GT(widths.size(), 1u);
}

TEST_F(MeasureTest, ListsAndParagraphsWrapAsDrawn) {
  const MarkdownRenderer renderer(20, darkMarkdownStyle(), kDrawn);
  const std::string family = "👨‍👩‍👧 ", thumb = "👍🏽 ";
  const std::string out =
      renderer.render(family + family + family + "family " + thumb + thumb + "words\n\n- " + thumb +
                      thumb + thumb + thumb + thumb + "item\n");
  for (auto line : style::splitLines(out)) {
    EXPECT_LE(style::lineWidth(line, kDrawn), 20) << line;
  }
}

TEST_F(MeasureTest, TranscriptPickerAndStatusBarMeasureAsDrawn) {
  auto vp = newViewport(true);
  vp->setLook(newLook(Theme::Dark, false, kDrawn));
  vp->setWidth(24);
  vp->addUserMessage(
      "👍🏽 👍🏽 👍🏽 👍🏽 👨‍👩‍👧 👨‍👩‍👧 ok");
  vp->addInfo("Searching: ⚠️ 👨‍👩‍👧 👨‍👩‍👧 👨‍👩‍👧 family");
  for (const auto& e : vp->entries) {
    for (auto line : style::splitLines(e.rendered)) {
      EXPECT_LE(style::lineWidth(line, kDrawn), 24) << line;
    }
  }

  vp->setWidth(60);
  std::string longLabel;
  for (int i = 0; i < 15; ++i) longLabel += "👍🏽";
  Picker picker;
  picker.look = vp->look;
  picker.show(
      pickerKind::pickerAgents,
      {{"1", "👨‍👩‍👧 family agent"}, {"2", "plain"}, {"3", longLabel + " long"}});
  const std::string box = picker.box(60, 3);
  const auto rows = style::splitLines(box);
  ASSERT_GE(rows.size(), 7u);
  for (auto row : rows) {
    EXPECT_EQ(style::lineWidth(row, kDrawn), style::lineWidth(rows[0], kDrawn)) << row;
  }
  EXPECT_NE(box.find("..."), std::string::npos) << "the long label is cut as drawn";
  const std::string screen = vp->view(12);
  for (auto line : style::splitLines(screen)) {
    EXPECT_LE(style::lineWidth(line, kDrawn), 60) << line;
  }

  statusBar bar = newStatusBar();
  bar.look = vp->look;
  bar.setWidth(60);
  bar.setServer("https://telvor.example");
  bar.setAgent("👨‍👩‍👧 team");
  EXPECT_EQ(style::lineWidth(bar.view(), kDrawn), 60) << bar.view();
}

}  // namespace
}  // namespace telvor::tui
