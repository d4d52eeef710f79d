/*
 * Checks the picker through its rendered text: which items stay in the window around the
 * selection, how long labels are cut, and what the box does in wide, narrow and short areas. One
 * picker and one viewport serve the whole test, so later checks depend on the items, index and
 * width that earlier steps left behind.
 */
#include "tui/picker.h"

#include <gtest/gtest.h>

#include <tuple>

#include "style/width.h"
#include "support/plain.h"
#include "tui/viewport.h"

namespace telvor::tui {
namespace {

using testing::plainLines;

TEST(Picker, WindowAndLabels) {
  auto vp = newViewport(true);
  Picker picker;
  // The chat's transcript area: the picker while it is on screen, the transcript otherwise.
  const auto area = [&](std::int64_t height) {
    // The lambda captures by reference, so a later change to vp->width or to the picker's items
    // takes effect at the next call.
    return picker.onScreen() ? picker.view(vp->width, height) : vp->view(height);
  };
  std::vector<pickerItem> items;
  for (int i = 0; i < 20; ++i) items.push_back({std::to_string(i), "item " + std::to_string(i)});
  picker.show(pickerKind::pickerAgents, items);
  picker.index = 10;
  auto text = style::stripAnsi(area(12));
  EXPECT_NE(text.find("Select Agent"), std::string::npos);
  // Twelve rows hold items 5 to 10, so the window ends at the selected item. An unselected row has
  // two spaces where the selected one has "> ".
  EXPECT_NE(text.find("> item 10"), std::string::npos);
  EXPECT_NE(text.find("  item 5 "), std::string::npos);
  EXPECT_EQ(text.find("item 4 "), std::string::npos);
  EXPECT_EQ(text.find("item 11"), std::string::npos);
  EXPECT_EQ(plainLines(area(12)).size(), 12u);

  vp->width = 120;
  picker.show(pickerKind::pickerSessions, {{"a", std::string(70, 'x')}, {"b", "short"}});
  const auto box = plainLines(picker.view(120, 30));
  std::size_t top = 0;
  while (box[top].find("╭") == std::string::npos) ++top;
  EXPECT_NE(box[top].find("Resume Session"), std::string::npos);
  const auto& t = box[top];
  // The slice runs from corner to corner and leaves out the margin around the box. The + 3 takes
  // in the closing glyph, which is three bytes in UTF-8.
  const int topWidth =
      style::lineWidth(std::string_view(t).substr(t.find("╭"), t.rfind("╮") + 3 - t.find("╭")));
  for (std::size_t i = top; i < box.size() && box[i].find("│") != std::string::npos; ++i) {
    const auto& l = box[i];
    EXPECT_EQ(
        style::lineWidth(std::string_view(l).substr(l.find("│"), l.rfind("│") - l.find("│") + 3)),
        topWidth);
  }
  EXPECT_EQ(topWidth, 72);
  const std::string all = style::stripAnsi(picker.view(120, 30));
  // The 70-cell label is cut to 59 cells plus "...", 62 in total, and the "> " marker brings the
  // row's text to 64.
  EXPECT_NE(all.find("> " + std::string(59, 'x') + "..."), std::string::npos);
  EXPECT_EQ(picker.view(20, 10).find("╮") != std::string::npos, true);
  int widest = 0;
  for (const auto& l : plainLines(picker.view(20, 10)))
    widest = std::max(widest, style::lineWidth(l));
  EXPECT_EQ(widest, 32);  // box width 30 plus the border

  // A short area, or a narrow one where the hint wraps, gets a picker no taller than itself.
  picker.index = 1;
  // Four rows still show the selected item, two do not. The line count equals h in either case, so
  // a tall area such as 20x30 is padded.
  for (auto [w, h, selectedShown] : {std::tuple{20, 10, true},
                                     {20, 30, true},
                                     {120, 7, true},
                                     {120, 4, true},
                                     {120, 2, false}}) {
    vp->width = w;
    const auto shown = plainLines(area(h));
    EXPECT_EQ(shown.size(), static_cast<std::size_t>(h)) << w << "x" << h;
    std::string all;
    for (const auto& l : shown) all += l + "\n";
    EXPECT_EQ(all.find("> short") != std::string::npos, selectedShown) << w << "x" << h << "\n"
                                                                       << all;
  }
  vp->width = 120;

  // Without items the picker is no longer on screen, so area() falls back to the transcript.
  picker.items.clear();
  vp->addInfo("still here");
  EXPECT_NE(style::stripAnsi(area(5)).find("still here"), std::string::npos);
}

}  // namespace
}  // namespace telvor::tui
