/*
 * Joins server, agent and key hint into one dim line, rebuilt from the plain fields at each view()
 * call.
 */
#include "tui/statusbar.h"

#include "style/width.h"

namespace telvor::tui {

statusBar newStatusBar() {
  return statusBar{};
}

std::string statusBar::view() const {
  const style::Style& dim = look->palette.dimStyle;
  std::string left;
  if (!serverURL.empty()) left = serverURL + " " + look->glyphs.middleDot + " ";
  left += agentName.empty() ? std::string("Default") : agentName;
  const std::string leftText = dim.render(left);
  const std::string rightText = dim.render(streaming ? "Esc to cancel" : "Ctrl+D to quit");
  std::int64_t gap = width - look->width(leftText) - look->width(rightText);
  // At the initial width of 0 the gap is negative, so one space still parts the two texts.
  if (gap <= 0) gap = 1;
  return leftText + std::string(static_cast<std::size_t>(gap), ' ') + rightText;
}

}  // namespace telvor::tui
