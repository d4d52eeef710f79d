#pragma once
// Word wrapping of styled runs by cell width. Internal to the renderer (tui/markdown*.cpp).

#include <string>
#include <vector>

#include "tui/markdown_text.h"

namespace telvor::tui::md {

// Word-wraps runs into lines at most `width` cells wide (no limit when width <= 0). A word too
// wide for a line of its own is split between clusters.
std::vector<std::string> wrapRuns(const std::vector<Run>& runs, int width,
                                  style::ColorProfile profile, const style::ClusterWidth& drawn);

}  // namespace telvor::tui::md
