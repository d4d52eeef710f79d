/*
 * Lays out the status line, with server and agent on the left and a key hint on the right.
 */
#include "tui/statusbar.h"

#include "style/width.h"
#include "tui/styles.h"

namespace telvor::tui {

statusBar newStatusBar() { return statusBar{}; }

std::string statusBar::view() const {
  std::string left;
  if (!serverURL.empty()) left = serverURL + " · ";
  left += agentName.empty() ? std::string("Default") : agentName;
  const std::string leftText = dimStyle.render(left);
  const std::string rightText = dimStyle.render(streaming ? "Esc to cancel" : "Ctrl+D to quit");
  std::int64_t gap = width - style::lineWidth(leftText) - style::lineWidth(rightText);
  // Width 80 with texts of 7 and 14 cells leaves 59 spaces; when nothing is left, one space still
  // separates them.
  if (gap <= 0) gap = 1;
  return leftText + std::string(static_cast<std::size_t>(gap), ' ') + rightText;
}

}  // namespace telvor::tui
